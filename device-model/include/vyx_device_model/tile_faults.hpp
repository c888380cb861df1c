// Faults of single tiles, and the VYX_SIM_FAULTS text that sets them (and
// the device-level knobs that make sense outside a test program).
//
// Syntax: a ';'-separated list of entries. `tile=N:FAULT` names a physical
// tile N and one of its faults:
//   never-stops          context 0 ignores stop requests and shows as running
//   exception=NAME       context 0 stops on exception NAME (TEXCPT_PBRK1 or
//                        PBRK1) wherever it would have stopped
//   corrupt=ADDR         every bit of the word at ADDR flipped after the load
//   corrupt=ADDR/BIT     bit BIT (0-31) of that word flipped after the load
//   stop-at=ADDR         context 0 starts at ADDR, on an instruction break
//                        (TEXCPT_IBRK): stopped there before it runs
// and memory-cell faults, acting on the tile's loads and stores from its
// start on (ADDR are aligned words of tile memory, BIT 0-31):
//   stuck=ADDR/BIT/VALUE bit BIT of ADDR always holds VALUE (0 or 1)
//   no-rise=ADDR/BIT     bit BIT of ADDR cannot go from 0 to 1
//   no-fall=ADDR/BIT     bit BIT of ADDR cannot go from 1 to 0
//   couple=ADDR/ADDR2/BIT  every write to ADDR flips bit BIT of ADDR2
//   alias=ADDR/ADDR2     word address ADDR2 reaches the cell of ADDR
// Device entries: open-errno=N, map-errno=N, host-buffer-errno=N,
// icu-reply=WORD, autoloader-stuck, unacknowledged-mark=N, tdi-status=WORD,
// tdi-busy. Numbers are decimal or 0x hexadecimal.
//
// With several modelled devices, `vyxK:ENTRY` is ENTRY for device K alone;
// an entry without that prefix applies to every device.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

#include "vyx_device_model/tile.hpp"

namespace device_model {

class ModelError;
struct Faults;
struct Context;

struct MemoryFlip {
    std::uint32_t tile;
    std::uint32_t address;  // word-aligned, inside tile memory
    std::uint32_t mask;     // XOR'd into the word
};

struct TileFaults {
    // Physical tile -> the exception (0-15) its context 0 stops on instead.
    std::map<std::uint32_t, std::uint32_t> stop_exceptions;
    // Applied once the tile's image is in place, before the tile starts.
    std::vector<MemoryFlip> memory_flips;
    // Physical tile -> the address its context 0 is found stopped at once started.
    std::map<std::uint32_t, std::uint32_t> stop_addresses{};
    // Physical tile -> its memory-cell faults, attached when it starts.
    std::map<std::uint32_t, std::vector<CellFault>> cell_faults{};
};

// Sets the knobs of `list` that apply to modelled device `device` (of
// `device_count`) in `faults`. Every entry is checked, whichever device it
// names: a malformed entry, or one for a device at or above the count, fails
// with a message naming it, and nothing is set.
std::expected<void, ModelError> apply_fault_list(std::string_view list, std::uint32_t tile_count, Faults& faults,
                                                 std::uint32_t device = 0, std::uint32_t device_count = 1);

// Hooks of the model: after context 0 of `tile` stopped, and before `tile`
// starts from its freshly loaded image (which also attaches its cell faults).
void context_stopped(const TileFaults& faults, std::uint32_t tile, Context& context);
void image_loaded(const TileFaults& faults, std::uint32_t tile, TileMemory& memory);
// After context 0 of `tile` was started from its loaded image.
void context_started(const TileFaults& faults, std::uint32_t tile, Context& context);

}  // namespace device_model
