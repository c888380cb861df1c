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
//   stops-after=N        context 0 runs as loaded, but its stop comes N
//                        instructions of device time late (N from 1): it
//                        shows as running meanwhile
// and memory-cell faults, acting on the tile's loads and stores from its
// start on (ADDR are aligned words of tile memory, BIT 0-31):
//   stuck=ADDR/BIT/VALUE bit BIT of ADDR always holds VALUE (0 or 1)
//   no-rise=ADDR/BIT     bit BIT of ADDR cannot go from 0 to 1
//   no-fall=ADDR/BIT     bit BIT of ADDR cannot go from 1 to 0
//   couple=ADDR/ADDR2/BIT  every write to ADDR flips bit BIT of ADDR2
//   alias=ADDR/ADDR2     word address ADDR2 reaches the cell of ADDR
// Any tile fault may end in `@P` (P from 0 to 1): it then happens in a
// fraction P of the loads, drawn for each load from the seed (VYX_SIM_SEED).
// Device entries: open-errno=N, map-errno=N, host-buffer-errno=N,
// icu-reply=WORD, autoloader-stuck, unacknowledged-mark=N, tdi-status=WORD,
// tdi-busy. Numbers are decimal or 0x hexadecimal. The host link:
//   link-bandwidth=F     the transport delivers at F (above 0, at most 1)
//                        times its nominal rate
//   mark-latency=US      every mark is acknowledged US microseconds later
//   late-marks=US@P      a fraction P of the marks, drawn for each mark from
//                        the seed, is acknowledged US microseconds later
//
// With several modelled devices, `vyxK:ENTRY` is ENTRY for device K alone;
// an entry without that prefix applies to every device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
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
    // Physical tile -> the instructions its context 0's stop comes late by.
    std::map<std::uint32_t, std::uint64_t> stop_delays{};
    // Physical tile -> its memory-cell faults, attached when it starts.
    std::map<std::uint32_t, std::vector<CellFault>> cell_faults{};
};

// The faults a load draws: tile faults and unstoppable (tile, context) pairs.
struct DrawnFaults {
    TileFaults tile_faults;
    std::set<std::pair<std::uint32_t, std::uint32_t>> unstoppable_contexts;
};

// Marks acknowledged late in a fraction of the cases (`late-marks=US@P`):
// each mark draws for itself, from the seed, the load and its number.
struct LateMarks {
    std::uint32_t device;  // the device whose draws decide it
    std::uint32_t entry;   // the place of its entry in the fault list, from 0
    std::chrono::nanoseconds delay;
    double probability;    // 0 to 1
    friend bool operator==(const LateMarks&, const LateMarks&) = default;
};

// A tile fault that happens in a fraction of the loads (`tile=N:FAULT@P`).
struct ChanceFault {
    std::uint32_t device;  // the device whose draws decide it
    std::uint32_t entry;   // the place of its entry in the fault list, from 0
    std::uint32_t tile;
    double probability;    // 0 to 1
    DrawnFaults fault;     // what happens at a load that draws it
};

// VYX_SIM_SEED when unset.
inline constexpr std::uint64_t DEFAULT_FAULT_SEED = 1;

// Whether `fault` happens at load number `load` with `seed`: a uniform draw in
// [0, 1) below its probability, the draw a hash of seed, device, load, tile and
// entry (fault_draw), so that each load's draws stand alone.
double fault_draw(std::uint64_t seed, std::uint32_t device, std::uint64_t load, std::uint32_t tile, std::uint32_t entry);
bool chance_fault_happens(std::uint64_t seed, const ChanceFault& fault, std::uint64_t load);

// Sets the knobs of `list` that apply to modelled device `device` (of
// `device_count`) in `faults`. Every entry is checked, whichever device it
// names: a malformed entry, or one for a device at or above the count, fails
// with a message naming it, and nothing is set.
std::expected<void, ModelError> apply_fault_list(std::string_view list, std::uint32_t tile_count, Faults& faults,
                                                 std::uint32_t device = 0, std::uint32_t device_count = 1);

// The VYX_SIM_SEED text, "SEED" or "SEED/LOAD" (numbers decimal or 0x
// hexadecimal), into `faults.seed` and `faults.first_load`; anything else is an
// error naming it, and nothing is set.
std::expected<void, ModelError> apply_fault_seed(std::string_view text, Faults& faults);

// The chance faults of `faults` that happen at load number `load`. A tile with
// drawn cell faults gets its whole list, the always-present ones first, since
// a tile's memory holds one list.
DrawnFaults draw_faults(const Faults& faults, std::uint64_t load);

// Hooks of the model: after context 0 of `tile` stopped, and before `tile`
// starts from its freshly loaded image (which also attaches its cell faults).
void context_stopped(const TileFaults& faults, std::uint32_t tile, Context& context);
void image_loaded(const TileFaults& faults, std::uint32_t tile, TileMemory& memory);
// After context 0 of `tile` was started from its loaded image.
void context_started(const TileFaults& faults, std::uint32_t tile, Context& context);

}  // namespace device_model
