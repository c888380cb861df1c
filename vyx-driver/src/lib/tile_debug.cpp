// Tile debug access: the sixteen debug words of each tile, single
// instructions run on a stopped context through the tile debug interface
// (TDI), and reads of a context's status and program counter that stop the
// context only for as long as the read takes.
#include <array>

#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_driver/tile_exception.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_support/poll.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

namespace {

constexpr auto TDI_TIMEOUT = std::chrono::milliseconds(100);
constexpr auto STOP_TIMEOUT = std::chrono::milliseconds(100);
// The highest context that read_tile_context_status accepts. read_tile_program_counter applies no
// such limit.
constexpr std::uint32_t LAST_EXAMINED_CONTEXT = 6;

// The debug word's offset, or the window test's error.
Result<std::uint32_t> tile_debug_offset(std::uint16_t physical_tile, std::uint32_t reg) {
    // Computed in 64 bits so that a tile number too large for the window fails the range test
    // instead of wrapping. Alignment is checked later, by read_config or write_config.
    const std::uint64_t offset = vyx_hw::tile_debug_register(physical_tile, reg);
    if (offset > vyx_hw::CONFIG_LAST_REGISTER) {
        return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    }
    return static_cast<std::uint32_t>(offset);
}

// A context that is still stopping already counts as stopped, so callers do not wait for the
// transition to finish.
bool is_stopped(std::uint32_t state) { return state == vyx_hw::TILE_CONTEXT_STOPPING || state == vyx_hw::TILE_CONTEXT_STOPPED; }

}  // namespace

std::string_view TileException::architecture_name() const {
    // The name is looked up by the exception's value.
    return vyx_hw::TILE_EXCEPTION_NAMES[value()];
}

Result<std::uint32_t> Device::read_tile_debug(std::uint16_t physical_tile, std::uint32_t reg) {
    VYX_ASSIGN_OR_RETURN(auto offset, tile_debug_offset(physical_tile, reg));
    return read_config(offset);
}

Result<void> Device::write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg, std::uint32_t value) {
    VYX_ASSIGN_OR_RETURN(auto offset, tile_debug_offset(physical_tile, reg));
    return write_config(offset, value);
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t physical_tile, std::uint32_t context) {
    // The word is read even for contexts of 16 or more, so a failed read is reported before the
    // inactive answer is given.
    VYX_ASSIGN_OR_RETURN(auto states, read_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_CONTEXT_STATES));
    // Contexts beyond the word's sixteen fields read as inactive.
    if (context >= 16) {
        return vyx_hw::TILE_CONTEXT_INACTIVE;
    }
    // Each context has its own TILE_CONTEXT_STATE_BITS-wide field, with context 0 lowest. With
    // sixteen fields in a 32-bit word, context 3 occupies bits 6 and 7.
    return (states >> (vyx_hw::TILE_CONTEXT_STATE_BITS * context)) & vyx_hw::TILE_CONTEXT_STATE_MASK;
}

Result<void> Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                              std::uint32_t instruction) {
    // The command and context are written first, and the instruction word is written last.
    VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_TDI_COMMAND, vyx_hw::TILE_DEBUG_TDI_COMMAND_EXECUTE));
    VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_TDI_CONTEXT, context));
    VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION, instruction));
    // The status is polled back to back: an instruction takes a few accesses.
    std::uint32_t status = 0;
    VYX_ASSIGN_OR_RETURN(auto outcome, vyx_support::poll_until(*node_, node_->now() + TDI_TIMEOUT,
                                                               std::chrono::nanoseconds::zero(), [&]() -> Result<bool> {
        // status keeps the last word read, so the error bit below is tested on the same word that
        // showed not busy.
        VYX_ASSIGN_OR_RETURN(status, read_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_TDI_STATUS));
        return (status & vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY) == 0;
    }));
    if (outcome == vyx_support::PollOutcome::TimedOut) {
        return std::unexpected(DriverError::timeout("TDI instruction"));
    }
    if ((status & vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR) != 0) {
        return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
    }
    return {};
}

Result<std::uint32_t> Device::with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                                bool inactive_is_quiescent, const TileOperation& operation) {
    // Contexts beyond the stop word's 32 bits have no stop bit.
    const std::uint32_t bit = context < 32 ? std::uint32_t{1} << context : 0;
    VYX_ASSIGN_OR_RETURN(auto saved, read_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_STOP_REQUEST));
    VYX_ASSIGN_OR_RETURN(auto state, tile_context_state(physical_tile, context));
    // A context that is stopped or stopping is left alone. An inactive context is left alone only
    // when the caller says inactive counts as quiescent.
    const bool needs_stop = !(is_stopped(state) || (state == vyx_hw::TILE_CONTEXT_INACTIVE && inactive_is_quiescent));
    if (needs_stop) {
        // Adds this context's bit to the stop requests already present rather than replacing them.
        VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_STOP_REQUEST, saved | bit));
        VYX_ASSIGN_OR_RETURN(auto outcome, vyx_support::poll_until(*node_, node_->now() + STOP_TIMEOUT,
                                                                   std::chrono::nanoseconds::zero(),
                                                                   [&]() -> Result<bool> {
            VYX_ASSIGN_OR_RETURN(auto current, tile_context_state(physical_tile, context));
            return is_stopped(current);
        }));
        if (outcome == vyx_support::PollOutcome::TimedOut) {
            return std::unexpected(DriverError::timeout("stopping tile context"));
        }
    }
    // The operation's result is held rather than returned at once, so the stop request is undone
    // even if the operation fails. A failed restore write replaces that result.
    Result<std::uint32_t> result = operation();
    if (needs_stop) {
        // The saved word is written back, and the release is sent only when this context's bit was
        // not already set. A stop requested elsewhere therefore stays in place.
        VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_STOP_REQUEST, saved));
        if ((saved & bit) == 0) {
            VYX_RETURN_IF_ERROR(write_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_STOP_RELEASE, bit));
        }
    }
    return result;
}

Result<std::uint32_t> Device::with_stopped_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                                        const TileOperation& operation) {
    // Passing false means an inactive context is still stopped before the operation runs.
    return with_tile_context(physical_tile, context, false, operation);
}

Result<std::uint32_t> Device::read_tile_register(std::uint16_t physical_tile, std::uint32_t context,
                                                 std::uint32_t fetch_instruction) {
    return with_stopped_tile_context(physical_tile, context, [&]() -> Result<std::uint32_t> {
        // Runs the given instruction and then TDI_PUT_DATA on the stopped context, then reads the
        // TDI data word. The first failure ends the sequence before the data read.
        VYX_RETURN_IF_ERROR(execute_tile_instruction(physical_tile, context, fetch_instruction));
        VYX_RETURN_IF_ERROR(execute_tile_instruction(physical_tile, context, vyx_hw::TDI_PUT_DATA));
        return read_tile_debug(physical_tile, vyx_hw::TILE_DEBUG_TDI_DATA);
    });
}

Result<std::uint32_t> Device::read_tile_context_status(std::uint16_t physical_tile, std::uint32_t context) {
    // Contexts above LAST_EXAMINED_CONTEXT are rejected before any register is touched.
    if (context > LAST_EXAMINED_CONTEXT) {
        return std::unexpected(DriverError::invalid("tile context out of range"));
    }
    return read_tile_register(physical_tile, context, vyx_hw::TDI_GET_STATUS);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t physical_tile, std::uint32_t context) {
    // The same stop, execute and read sequence as the status read, but with no limit on context.
    return read_tile_register(physical_tile, context, vyx_hw::TDI_GET_PC);
}

}  // namespace vyx_driver
