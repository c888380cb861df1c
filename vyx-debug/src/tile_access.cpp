// The debug accesses of one context as programs of single TDI instructions,
// every word built by the tile instruction set's encoders.
#include "vyx_debug/tile_access.hpp"

#include <fmt/format.h>

#include "tile_isa.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_support/try.hpp"

namespace vyx_debug {

namespace {

using vyx_support::AnyError;
using vyx_support::MessageError;

// Turns a driver result into this library's Result by moving the driver error into an AnyError.
// The void case needs its own branch because there is no value to move out.
template <typename T>
Result<T> from_driver(vyx_driver::Result<T> result) {
    if (!result) {
        return std::unexpected(AnyError(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Does the same for an encoder result, so an instruction that cannot be encoded fails as an
// AnyError before anything reaches the tile.
Result<std::uint32_t> encoded(std::expected<std::uint32_t, tile_isa::EncodeError> word) {
    if (!word) {
        return std::unexpected(AnyError(std::move(word.error())));
    }
    return *word;
}

}  // namespace

// Any state other than the three named ones prints as "stopped", so every remaining stop state
// shares one name.
std::string_view state_name(std::uint32_t state) {
    switch (state) {
    case state_inactive: return "inactive";
    case state_running: return "running";
    case state_stopped_by_request: return "interrupted";
    default: return "stopped";
    }
}

Result<void> check_word_address(std::uint64_t address) {
    // The end test uses address + 4, so the whole word must lie inside and the last accepted
    // address is TILE_MEMORY_END - 4, which the message prints. For example, 0x10 fails for being
    // below the base and 0x4c002 fails for alignment.
    if (address % 4 != 0 || address < vyx_hw::TILE_MEMORY_BASE || address + 4 > vyx_hw::TILE_MEMORY_END) {
        return std::unexpected(AnyError(MessageError(fmt::format(
            "address {:#x} is not an aligned word of tile memory ({:#x} to {:#x})", address, vyx_hw::TILE_MEMORY_BASE,
            vyx_hw::TILE_MEMORY_END - 4))));
    }
    return {};
}

Result<std::uint32_t> TileAccess::state() const { return from_driver(device_->tile_context_state(tile_, context_)); }

Result<void> TileAccess::require_stopped() const {
    VYX_ASSIGN_OR_RETURN(auto current, state());
    // Callers use this before issuing debug instructions, and the message names the state the
    // context is in instead.
    if (!is_stopped(current)) {
        return std::unexpected(AnyError(MessageError(fmt::format(
            "physical tile {} context {} is {}: interrupt it first", tile_, context_, state_name(current)))));
    }
    return {};
}

Result<void> TileAccess::execute(std::uint32_t instruction) const {
    return from_driver(device_->execute_tile_instruction(tile_, context_, instruction));
}

Result<bool> TileAccess::last_raised_exception() const {
    VYX_ASSIGN_OR_RETURN(auto status, from_driver(device_->read_tile_debug(tile_, vyx_hw::TILE_DEBUG_TDI_STATUS)));
    // Returns true only when the masked error field equals the exception code; any other error
    // value, and no error at all, both give false.
    return (status & vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR) == vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_EXCEPTION;
}

Result<std::uint32_t> TileAccess::read_register(std::uint32_t number) const {
    // The put copies the register into TDI data, which the host then reads, so no general register
    // of the tile is changed.
    VYX_ASSIGN_OR_RETURN(auto put, encoded(tile_isa::encode_put(tile_isa::special_tdi_data, number)));
    VYX_RETURN_IF_ERROR(execute(put));
    return from_driver(device_->read_tile_debug(tile_, vyx_hw::TILE_DEBUG_TDI_DATA));
}

Result<void> TileAccess::write_register(std::uint32_t number, std::uint32_t value) const {
    // The value has to be in TDI data before the get runs, so the debug write comes first.
    VYX_ASSIGN_OR_RETURN(auto get, encoded(tile_isa::encode_get(number, tile_isa::special_tdi_data)));
    VYX_RETURN_IF_ERROR(from_driver(device_->write_tile_debug(tile_, vyx_hw::TILE_DEBUG_TDI_DATA, value)));
    return execute(get);
}

template <typename F>
auto TileAccess::with_scratch(bool two, F body) const -> decltype(body()) {
    VYX_ASSIGN_OR_RETURN(auto r0, read_register(0));
    // Starts as a successful 0, so the restore below dereferences it only when two is set and the
    // read has succeeded.
    Result<std::uint32_t> r1 = 0u;
    if (two) {
        r1 = read_register(1);
        if (!r1) {
            return std::unexpected(r1.error());
        }
    }
    auto result = body();
    // Restored whatever the body did; a failed restore is the error to
    // report, since the tile is then no longer as it was.
    VYX_RETURN_IF_ERROR(write_register(0, r0));
    if (two) {
        VYX_RETURN_IF_ERROR(write_register(1, *r1));
    }
    return result;
}

Result<std::uint32_t> TileAccess::read_special(std::uint8_t special) const {
    // Gets the special register into r0 and reads r0 over TDI; with_scratch then puts the tile's
    // own r0 back.
    return with_scratch(false, [&]() -> Result<std::uint32_t> {
        VYX_ASSIGN_OR_RETURN(auto get, encoded(tile_isa::encode_get(0, special)));
        VYX_RETURN_IF_ERROR(execute(get));
        return read_register(0);
    });
}

Result<std::uint32_t> TileAccess::pc() const { return read_special(tile_isa::special_pc); }
Result<std::uint32_t> TileAccess::status() const { return read_special(tile_isa::special_status); }

Result<void> TileAccess::set_pc(std::uint32_t pc) const {
    // The target travels through r0, which the branch encoded with 0 takes it from. Restoring r0
    // afterwards leaves the new pc as it is.
    return with_scratch(false, [&]() -> Result<void> {
        VYX_ASSIGN_OR_RETURN(auto branch, encoded(tile_isa::encode_br(0)));
        VYX_RETURN_IF_ERROR(write_register(0, pc));
        return execute(branch);
    });
}

Result<std::uint32_t> TileAccess::read_word(std::uint32_t address) const {
    VYX_RETURN_IF_ERROR(check_word_address(address));
    return with_scratch(false, [&]() -> Result<std::uint32_t> {
        // r0 = address / 2, then r0 = mem32[r0 + r0]: one scratch register.
        VYX_ASSIGN_OR_RETURN(auto load, encoded(tile_isa::encode_ld32(0, 0, 0, 0)));
        // For example, 0x58000 puts 0x2c000 in r0, and r0 + r0 addresses 0x58000 again; the
        // alignment check guarantees the halving is exact.
        VYX_RETURN_IF_ERROR(write_register(0, address / 2));
        VYX_RETURN_IF_ERROR(execute(load));
        return read_register(0);
    });
}

Result<void> TileAccess::write_word(std::uint32_t address, std::uint32_t value) const {
    VYX_RETURN_IF_ERROR(check_word_address(address));
    // A store needs the address and the value at once, so both r0 and r1 are saved.
    return with_scratch(true, [&]() -> Result<void> {
        // Stores r1 at r0 + r0, the same addressing that read_word uses.
        VYX_ASSIGN_OR_RETURN(auto store, encoded(tile_isa::encode_st32(1, 0, 0, 0)));
        VYX_RETURN_IF_ERROR(write_register(0, address / 2));
        VYX_RETURN_IF_ERROR(write_register(1, value));
        return execute(store);
    });
}

Result<void> TileAccess::request_stop(bool stop) const {
    // The read-modify-write keeps the other contexts' bits in the shared word; for context 2, for
    // example, the bit is 0x4.
    VYX_ASSIGN_OR_RETURN(auto word, from_driver(device_->read_tile_debug(tile_, vyx_hw::TILE_DEBUG_STOP_REQUEST)));
    const std::uint32_t bit = std::uint32_t{1} << context_;
    return from_driver(
        device_->write_tile_debug(tile_, vyx_hw::TILE_DEBUG_STOP_REQUEST, stop ? (word | bit) : (word & ~bit)));
}

Result<void> TileAccess::release() const {
    // The request is cleared first; if clearing fails, the release is never written.
    VYX_RETURN_IF_ERROR(request_stop(false));
    return from_driver(device_->write_tile_debug(tile_, vyx_hw::TILE_DEBUG_STOP_RELEASE, std::uint32_t{1} << context_));
}

}  // namespace vyx_debug
