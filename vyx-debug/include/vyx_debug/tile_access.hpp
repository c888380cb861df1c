// One context of one tile as a debugger sees it, over the tile debug
// interface: every read and write is a short program of single instructions
// run on the stopped context, its result coming back in the TDI data word.
// Registers go through the data word directly; memory and special registers
// need r0 (and r1 for a store) as scratch, and every scratch register is
// restored before the call returns, whether the access worked or not, so
// that looking at a tile never changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vyx_driver.hpp"
#include "vyx_support/error.hpp"

namespace vyx_debug {

template <typename T>
using Result = std::expected<T, vyx_support::AnyError>;

// Context states of the state word.
inline constexpr std::uint32_t state_inactive = 0;
inline constexpr std::uint32_t state_running = 1;
inline constexpr std::uint32_t state_stopped_by_request = 2;
inline constexpr std::uint32_t state_stopped = 3;
inline constexpr std::uint32_t context_count = 7;
inline constexpr std::uint32_t register_count = 16;

// "inactive", "running", "stopped (request)", "stopped".
std::string_view state_name(std::uint32_t state);
inline bool is_stopped(std::uint32_t state) { return state == state_stopped || state == state_stopped_by_request; }

// Whether `address` is an aligned word of tile memory; else the reason.
Result<void> check_word_address(std::uint64_t address);

class TileAccess {
public:
    TileAccess(vyx_driver::Device& device, std::uint16_t physical_tile, std::uint32_t context)
        : device_(&device), tile_(physical_tile), context_(context) {}

    std::uint16_t tile() const { return tile_; }
    std::uint32_t context() const { return context_; }
    vyx_driver::Device& device() const { return *device_; }

    Result<std::uint32_t> state() const;
    // Fails with "tile T context C is running" (or inactive) unless stopped.
    Result<void> require_stopped() const;

    // The calls below need a stopped context.
    Result<std::uint32_t> read_register(std::uint32_t number) const;
    Result<void> write_register(std::uint32_t number, std::uint32_t value) const;
    Result<std::uint32_t> read_special(std::uint8_t special) const;
    Result<std::uint32_t> pc() const;
    Result<std::uint32_t> status() const;
    Result<void> set_pc(std::uint32_t pc) const;
    Result<std::uint32_t> read_word(std::uint32_t address) const;
    Result<void> write_word(std::uint32_t address, std::uint32_t value) const;
    // Runs one instruction word on the context as the TDI does.
    Result<void> execute(std::uint32_t instruction) const;
    // Whether the last TDI instruction failed by raising an exception.
    Result<bool> last_raised_exception() const;

    // The stop request bit, for interrupt; and the release, for continue:
    // the request cleared and the context let go, so that it runs on.
    Result<void> request_stop(bool stop) const;
    Result<void> release() const;

private:
    // Saves r0 (and r1 when `two`), runs `body`, restores them.
    template <typename F>
    auto with_scratch(bool two, F body) const -> decltype(body());

    vyx_driver::Device* device_;
    std::uint16_t tile_;
    std::uint32_t context_;
};

}  // namespace vyx_debug
