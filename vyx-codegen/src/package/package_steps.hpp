// The steps of the package build, for the driver (build.cpp) and for the
// tests that take them one at a time; nothing outside the module sees them.
//
// The static runtime is compiled once and linked once to fix its layout: a
// tile's own link differs only in the six absolute values it reads (its
// externals), which move no section. So one tile memory map describes every
// tile, every tile's generated code sits at one shared address, and each
// tile's image is its own runtime link framed by a boot stub, its exchange
// rows, its extra data, its generated code and the runtime state block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vyx_codegen/kernel.hpp"
#include "vyx_codegen/memory.hpp"
#include "vyx_codegen/package.hpp"
#include "vyx_codegen/package_error.hpp"
#include "vyx_codegen/program.hpp"
#include "vyx_elf/link.hpp"
#include "vyx_elf/object.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_package/application.hpp"

namespace vyx_codegen {

// Fixed values of the runtime link and the per-tile frame.
// The runtime is linked at the start of tile memory (vyx_hw::TILE_MEMORY_BASE);
// every tile image begins with its boot stub where the secondary loader starts it.
inline constexpr std::uint32_t boot_stub_address = vyx_hw::SECONDARY_LOADER_ADDRESS;
inline constexpr std::uint32_t boot_stub_size = 8;
inline constexpr std::uint32_t runtime_state_cleared_bytes = 0x6E0;
inline constexpr std::uint32_t runtime_completion_address = runtime_state_start;
inline constexpr std::uint32_t runtime_worker_stack_base = 0x580E0;
inline constexpr const char* runtime_entry_symbol = "vyx_stack_static_start";

// What every tile build shares, borrowed from the driver for its tile loop.
// The runtime's links go through the driver's link session: the first one
// prepares what all of them have in common, each tile's link only puts in its
// own values.
struct TileBuildContext {
    vyx_elf::LinkSession& links;
    const KernelBuildPlan& kernel_plan;
    std::span<const std::string> retained_runtime;
    std::uint32_t code_address = 0;
    std::uint32_t host_staging_address = 0;
};

// The six absolute values one tile's runtime link resolves, by name.
using RuntimeSymbols = std::map<std::string, std::uint32_t, std::less<>>;

// ---- Runtime linking: one tile's externals, the link, its end and reservations.

// Sync context tile*8, seed (tile+1)*8, the program and host staging
// addresses, the fixed stack base and completion word. Invalid "tile index
// overflow" or "PRNG seed overflow" when a value does not fit u32.
std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t tile, std::uint32_t program_address,
                                                                 std::uint32_t host_staging_address);

// Links the runtime with its fixed options: regions 0x4C018..0x50000 and
// 0x5C000..0x80000, entry vyx_stack_static_start, image base 0x4C000, the
// retained runtime symbols followed by the plan's. Linker failures are Elf.
std::expected<vyx_elf::LinkedImage, PackageBuildError> link_runtime(std::span<const vyx_support::Bytes> objects,
                                                                    RuntimeSymbols externals,
                                                                    const KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> retained_runtime);
// The same link in a session over the objects parsed once; the result is
// identical, without the symbol table when `symbol_table` is false (a tile's
// own link, which needs only the image, its segments and the entry).
std::expected<vyx_elf::LinkedImage, PackageBuildError> link_runtime(vyx_elf::LinkSession& links,
                                                                    RuntimeSymbols externals,
                                                                    const KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> retained_runtime,
                                                                    bool symbol_table = true);

// The largest segment end; Invalid "linked runtime has no valid segments"
// without segments or for an end beyond 0xFFFFFFFF.
std::expected<std::uint32_t, PackageBuildError> linked_end(const vyx_elf::LinkedImage& linked);

// Reserves every segment of `linked` under `name`, in order. Segments reserved
// before a failure stay reserved.
std::expected<void, PackageBuildError> reserve_linked_image(TileMemoryMap& memory, const vyx_elf::LinkedImage& linked,
                                                            const std::string& name);

// ---- Tile image assembly and debug maps.

// One tile's image: boot stub, its own runtime link, exchange rows, extra
// segments, generated code at the shared code address, runtime state. The
// driver hands the generated code over (`code` becomes the image's code
// segment); the form taking the program copies it.
std::expected<vyx_package::TileImage, PackageBuildError> build_tile(
    std::uint32_t physical_tile, std::uint32_t logical_tile, vyx_support::Bytes code,
    std::span<const PlacedExchangeRow> exchange_rows, std::span<const vyx_package::Segment> host_segments,
    const TileBuildContext& context);
std::expected<vyx_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t logical_tile,
                                                                    const GeneratedProgram& generated,
                                                                    std::span<const vyx_package::Segment> host_segments,
                                                                    const TileBuildContext& context);

// Calls visit(symbol) for every compute step in order, depth first, repeat
// bodies in place: the walk of collect_compute_symbols, for callers that only
// look at the names.
template <class Visit>
void for_each_compute_symbol(std::span<const TileStep> steps, Visit&& visit) {
    for (const TileStep& step : steps) {
        if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
            visit(compute->symbol);
        } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
            for_each_compute_symbol(repeat->body, visit);
        }
    }
}

// Appends the symbol of every compute step, depth first, duplicates kept.
void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps);

// Records start -> end of every exchange step's program row, depth first,
// keeping the larger end for rows sharing a start. Entries added before a
// failure stay.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps);

// "linked executable" regions for every runtime segment (all tiles) and the
// linked symbols lying inside a segment; debug symbols end sorted by address.
std::expected<void, PackageBuildError> add_linked_debug_map(vyx_package::Application& application,
                                                            const vyx_elf::LinkedImage& linked);

// The tile's "generated tile program" region and one "exchange row" region
// per row with words. The driver passes the size its code had before the code
// moved into the tile's image.
std::expected<void, PackageBuildError> add_generated_debug_map(vyx_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               std::size_t code_size,
                                                               std::span<const PlacedExchangeRow> exchange_rows);
std::expected<void, PackageBuildError> add_generated_debug_map(vyx_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const GeneratedProgram& generated);

}  // namespace vyx_codegen
