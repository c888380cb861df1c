// The stallmark bring-up probe as a library: `main` is a thin shell over
// `run_process`, and tests drive the same code with their own arguments,
// output streams and device node (the real one, or the device model).
//
// The probe builds one tiny program per tile, has the package builder turn
// them into an application, loads it onto the device through the runtime
// facade and watches one tile until it stops, succeeding only on the patched
// breakpoint trap TEXCPT_PBRK0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyx_codegen.hpp"
#include "vyx_driver.hpp"
#include "vyx_exchange.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_package.hpp"
#include "vyx_support/error.hpp"

namespace vyx_probe {

inline constexpr const char* usage = "usage: stallmark CONFIG SDK";
inline constexpr const char* device_path = "/dev/vyx0";
inline constexpr const char* runtime_source = "device/static_runtime.S";
inline constexpr const char* bootloader_path = "bin/vyx/tile_bootloader_cc_vyx21.elf";
inline constexpr const char* stallmark_symbol = "vyx_stack_static_stallmark";
// The first byte of allocatable tile memory: the kernel's input and output.
inline constexpr std::uint32_t kernel_address = vyx_hw::TILE_MEMORY_BASE;

// Bounds of the whole-file reads, so that an endless input (/dev/zero, a pipe
// that never ends) fails instead of exhausting memory. Each is far above any
// real input:
// - a configuration image replays register writes into the 512 KiB
//   configuration window; writing every register once is 1 MiB of records,
//   and 64 MiB leaves room for long write sequences;
// - the bootloader ELF loads into one tile's 624 KiB of loadable memory;
//   16 MiB leaves room for symbols and debug sections.
inline constexpr std::size_t configuration_limit = std::size_t{64} << 20;
inline constexpr std::size_t bootloader_limit = std::size_t{16} << 20;

// One program per logical tile of `topology`, in logical order, each a single
// call of vyx_stack_static_stallmark.
std::expected<std::vector<vyx_codegen::TileProgram>, vyx_support::ConversionError> tile_programs(
    const vyx_exchange::Topology& topology);

// The probe's application: `tile_programs` of the K7M0 topology built by the
// package builder with the SDK's toolchain and the static runtime source.
std::expected<vyx_package::Application, vyx_support::AnyError> build_application(const std::string& sdk);

// "tile={} pc={:#010x} status={:#010x} exception={}\n".
std::string report_line(std::uint32_t tile, std::uint32_t pc, std::uint32_t status,
                        vyx_driver::TileException exception);

// What the watched tile stopped on: its physical number, its context 0's
// program counter and status word, and the exception that status names.
struct TrapReport {
    std::uint16_t tile = 0;
    std::uint32_t pc = 0;
    std::uint32_t status = 0;
    vyx_driver::TileException exception = vyx_driver::TileException::None;
};

// The probe's work without its output: build, open and configure, load, and
// watch the first tile until it stops, whatever it stops on.
std::expected<TrapReport, vyx_support::AnyError> watch_trap(const std::string& configuration_path,
                                                            const std::string& sdk, vyx_driver::NodeInterface& node);

// The probe itself: `arguments` as the process got them (program name
// first). Writes the report line to `out` once the watched tile has stopped;
// the line is the probe's product, so a failed write or flush fails the run
// with the system's error.
std::expected<void, vyx_support::AnyError> run(std::span<const std::string> arguments, std::FILE* out,
                                               vyx_driver::NodeInterface& node);

// `run`, then the process's side of it: on failure the error report goes to
// `err`. Returns the exit status, 0 or 1.
int run_process(std::span<const std::string> arguments, std::FILE* out, std::FILE* err,
                vyx_driver::NodeInterface& node);

// For `main`, before anything is opened: a closed standard stream gets
// /dev/null in its place, so that no file or device the probe opens can take
// its number and receive the report or the error text. Standard output gets it
// read-only, so that writing the report there still fails visibly.
void guard_standard_streams();

}  // namespace vyx_probe
