// Names of states and results, the counts derived from the tiles, and the
// results of a run.
#include "vyx_diag/report.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vyx_diag {

std::string_view state_name(TileState state) {
    switch (state) {
    case TileState::Ok: return "ok";
    case TileState::Exception: return "exception";
    case TileState::Running: return "running";
    case TileState::Unreadable: return "unreadable";
    }
    // Reached only for a value outside the listed enumerators, which is named like Unreadable.
    return "unreadable";
}

// Inverts state_name by trying each member of all_tile_states in turn; a name no state produces
// gives nullopt.
std::optional<TileState> state_from_name(std::string_view name) {
    for (TileState state : all_tile_states) {
        if (state_name(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

std::string_view result_name(Result result) {
    switch (result) {
    case Result::Ok: return "ok";
    case Result::Failed: return "failed";
    case Result::Error: return "error";
    }
    return "error";
}

// Inverts result_name the same way over the three results; any other text gives nullopt.
std::optional<Result> result_from_name(std::string_view name) {
    for (Result result : {Result::Ok, Result::Failed, Result::Error}) {
        if (result_name(result) == name) {
            return result;
        }
    }
    return std::nullopt;
}

std::uint32_t& Counts::operator[](TileState state) {
    switch (state) {
    case TileState::Ok: return ok;
    case TileState::Exception: return exception;
    case TileState::Running: return running;
    case TileState::Unreadable: break;
    }
    // Unreadable, and any value outside the enumerators, counts as unreadable.
    return unreadable;
}

// Reuses the mutable overload for the lookup and only reads the field, returning a copy.
std::uint32_t Counts::operator[](TileState state) const { return (*const_cast<Counts*>(this))[state]; }

// One count per tile by its state: tiles Ok, Ok, Running give ok 2 and running 1, the rest 0.
Counts Report::counts() const {
    Counts counts;
    for (const TileReport& tile : tiles) {
        ++counts[tile.state];
    }
    return counts;
}

// A symbol takes precedence over a region; offset 28 after symbol "main" reads "main+0x1c".
std::string StopSite::location() const {
    if (symbol) {
        return fmt::format("{}+{:#x}", *symbol, offset);
    }
    if (region) {
        return fmt::format("{}+{:#x}", *region, offset);
    }
    return "outside every known region";
}

bool StopSite::corrupted() const {
    return std::any_of(words.begin(), words.end(), [](const StopWord& w) { return w.corrupted(); });
}

Result tiles_result(const std::vector<TileReport>& tiles) {
    // An empty tile list counts as all ok, so it gives Ok.
    const bool all_ok = std::all_of(tiles.begin(), tiles.end(), [](const TileReport& t) { return t.state == TileState::Ok; });
    return all_ok ? Result::Ok : Result::Failed;
}

RunReport single_device_run(Report device) {
    RunReport run;
    // Fields are copied before the move into devices, which leaves `device` unspecified.
    run.tool_version = device.tool_version;
    run.finished_at = device.finished_at;
    run.result = device.result;
    run.devices.push_back(std::move(device));
    return run;
}

Result devices_result(const std::vector<Report>& devices) {
    // Any device with Error or Failed makes the run Failed, never Error; no devices gives Ok.
    const bool all_ok = std::all_of(devices.begin(), devices.end(), [](const Report& r) { return r.result == Result::Ok; });
    return all_ok ? Result::Ok : Result::Failed;
}

}  // namespace vyx_diag
