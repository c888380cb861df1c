// The result of one vyx-diag run as plain data: a section per device, each
// with where every examined tile sits, what state its context 0 was found
// in, and how long each phase took. The writers of every format read only
// this record, and the JSON reader gives it back, so later consumers
// (floor-plan maps, comparisons of runs or devices) work from a saved report
// without a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/checks/memory_record.hpp"

namespace vyx_diag {

// The JSON schema of a run on one device without a device list, and of a
// run given a device list (--devices), one section per device; a run with
// more checks than the boot check is written in the one shape or the other
// with a list of checks in each section, as checks_schema_version.
inline constexpr int schema_version = 1;
inline constexpr int devices_schema_version = 2;
inline constexpr int checks_schema_version = 3;
// Most devices one run checks, and so most device sections a report holds.
inline constexpr std::size_t max_devices = 64;

// What an examined tile's context 0 was found doing.
enum class TileState {
    Ok,          // stopped on TEXCPT_PBRK0
    Exception,   // stopped on another exception
    Running,     // not stopped when the deadline passed
    Unreadable,  // a tile-debug access failed
};
inline constexpr std::array all_tile_states = {TileState::Ok, TileState::Exception, TileState::Running,
                                               TileState::Unreadable};

// "ok", "exception", "running", "unreadable".
std::string_view state_name(TileState state);
std::optional<TileState> state_from_name(std::string_view name);

// One instruction word around a stop: what the tile's memory holds, what the
// package loaded there, and their disassembly by the SDK's object dumper.
struct StopWord {
    std::uint32_t address = 0;
    // Read from the tile through tile debug access; unset when it could not be read.
    std::optional<std::uint32_t> word{};
    // What the application package put at this address; unset outside its
    // read-only segments (the bootloader, writable data, unloaded memory).
    std::optional<std::uint32_t> expected{};
    std::optional<std::string> disassembly{};
    // The expected word's disassembly, when it differs from the word read.
    std::optional<std::string> expected_disassembly{};

    // The tile holds another word than the package loaded: a corrupted load.
    bool corrupted() const { return word && expected && *word != *expected; }
    friend bool operator==(const StopWord&, const StopWord&) = default;
};

// Where a tile that did not reach TEXCPT_PBRK0 stands, from the application's
// debug maps, with the instruction words around its pc.
struct StopSite {
    // The debug region holding pc; unset when pc is outside every known region.
    std::optional<std::string> region{};
    // The nearest debug symbol at or below pc inside that region.
    std::optional<std::string> symbol{};
    // pc minus the symbol's address, or minus the region's start without a symbol.
    std::uint32_t offset = 0;
    // The words from pc - 16 to pc + 16, ascending.
    std::vector<StopWord> words{};
    // Why the words could not be read from the tile.
    std::optional<std::string> error{};

    // "symbol+0x14", "region+0x8", or "outside every known region".
    std::string location() const;
    bool corrupted() const;
    friend bool operator==(const StopSite&, const StopSite&) = default;
};

struct TileReport {
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
    std::uint16_t row = 0;
    std::uint16_t column = 0;
    TileState state = TileState::Unreadable;
    // The context state word field (0 inactive, 1 running, 2 stopped by request, 3 stopped).
    std::optional<std::uint32_t> context_state;
    std::optional<std::uint32_t> status;
    std::optional<std::uint32_t> pc;
    // The exception's architecture name, when the status was read.
    std::optional<std::string> exception;
    // The tile-debug error, for unreadable tiles and running tiles that would not stop.
    std::optional<std::string> error;
    // For tiles on another exception or still running, whose pc was read.
    std::optional<StopSite> stop;
};

struct PhaseReport {
    std::string name;  // "build", "open", "load", "examine"
    double seconds = 0;
};

struct Counts {
    std::uint32_t ok = 0;
    std::uint32_t exception = 0;
    std::uint32_t running = 0;
    std::uint32_t unreadable = 0;

    std::uint32_t& operator[](TileState state);
    std::uint32_t operator[](TileState state) const;
    std::uint32_t total() const { return ok + exception + running + unreadable; }
    friend bool operator==(const Counts&, const Counts&) = default;
};

// How the run ended, and the process exit status that goes with it.
enum class Result {
    Ok = 0,      // every examined tile stopped on TEXCPT_PBRK0
    Failed = 1,  // the device check failed: a tile in another state, or the load failed
    Error = 2,   // the check could not run: usage, environment, input, time limit, internal error
};
std::string_view result_name(Result result);
std::optional<Result> result_from_name(std::string_view name);
inline int exit_status(Result result) { return static_cast<int>(result); }

// One tile that failed in some cycle of a soak, with how often and how.
struct SoakTile {
    TilePlace place;
    // Cycles in which it failed, by how: a boot state other than ok, or
    // booted with its memory faulty or not checked.
    std::uint32_t exception = 0;
    std::uint32_t running = 0;
    std::uint32_t unreadable = 0;
    std::uint32_t memory_faulty = 0;
    std::uint32_t memory_not_run = 0;
    // The first and the last failing cycle, counted from 1.
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    std::uint32_t failed() const { return exception + running + unreadable + memory_faulty + memory_not_run; }
    friend bool operator==(const SoakTile&, const SoakTile&) = default;
};

// The checks run again and again on one device (--repeat).
struct Soak {
    std::uint32_t cycles_requested = 0;  // 0: as many as the duration holds
    std::optional<double> duration_seconds;
    std::uint32_t cycles = 0;  // done
    // Ended before its bound by a signal or the run's time limit; the
    // counts are those of the cycles done.
    bool cut_short = false;
    // Every tile that failed in some cycle, most failures first, then by logical number.
    std::vector<SoakTile> tiles;

    // "solid" (failed every cycle done), "intermittent" (some) or "clean".
    std::string_view class_of(const SoakTile& tile) const;
    friend bool operator==(const Soak&, const Soak&) = default;
};

// One device's section of a run: the device, how its checks went, the
// tiles the boot check examined and, when it ran, the memory check.
struct Report {
    std::string tool_version;
    std::string device_path;
    std::string backend;  // "hardware" or "model"
    std::string configuration;
    std::string sdk;
    double timeout_seconds = 0;
    // Wall-clock time the run ended, in seconds since the epoch.
    double finished_at = 0;
    Result result = Result::Error;
    // Why the run ended before examining the tiles (with its chain of causes).
    std::optional<std::string> error;
    // The phase that was still running when the time limit was reached.
    std::optional<std::string> unfinished_phase;
    std::vector<PhaseReport> phases;
    // Examined tiles in ascending logical order.
    std::vector<TileReport> tiles;
    // Set when the run includes the memory check, even when it did not get
    // to check a tile.
    std::optional<memory_check::Check> memory;
    // Set for a soak: the tiles and memory check above are its last cycle's.
    std::optional<Soak> soak;

    Counts counts() const;
    // The boot check's own result: its tiles', or the section's without tiles.
    Result boot_result() const;
    // The memory check's: Ok when every checked tile is clean, the
    // section's when it checked no tile. Unset without the memory check.
    std::optional<Result> memory_result() const;
};

// The result that the examined tiles give: Ok when every one is Ok, else Failed.
Result tiles_result(const std::vector<TileReport>& tiles);

// A whole run: a section per device, in the order of the device list. A run
// on one device is a list of one.
struct RunReport {
    // Given a device list (--devices): written as a report of several
    // devices even for one.
    bool device_list = false;
    std::string tool_version;
    double finished_at = 0;
    // Ok when every device's check passed; Failed when any device failed or
    // could not be checked; Error when the run as a whole could not run.
    Result result = Result::Error;
    // Why the whole run could not run (build, environment, time limit).
    std::optional<std::string> error;
    std::vector<Report> devices;
};

// The run of one device without a device list: its result is the device's.
RunReport single_device_run(Report device);

// The result the device reports give: Ok when every one is Ok, else Failed.
Result devices_result(const std::vector<Report>& devices);

}  // namespace vyx_diag
