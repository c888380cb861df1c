// A soak: the checks run cycle after cycle (--repeat, --duration), each
// tile's failures counted by how it failed, as every check names its ways of
// failing, and whether it failed every cycle (solid) or only some
// (intermittent). Its record is counted by the run's cycles; here are the
// counting and the soak's part in each format of the report, the floor plan
// as a heat map among them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

class JsonFields;

// One tile that failed in some cycle of a soak, with how often and how.
struct SoakTile {
    TilePlace place;
    // Cycles in which it failed, by how: one of the checks' failure kinds
    // (a boot state other than ok, a memory fault, ...).
    std::map<std::string, std::uint32_t, std::less<>> failed_by;
    // The first and the last failing cycle, counted from 1.
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    std::uint32_t failed() const;
    std::uint32_t count(std::string_view kind) const;
    friend bool operator==(const SoakTile&, const SoakTile&) = default;
};

// A cycle of a soak whose load failed, and why.
struct SoakLoadFailure {
    std::uint32_t cycle = 0;
    std::string error;
    friend bool operator==(const SoakLoadFailure&, const SoakLoadFailure&) = default;
};

// The checks run again and again on one device.
struct Soak {
    std::uint32_t cycles_requested = 0;  // 0: as many as the duration holds
    std::optional<double> duration_seconds;
    std::uint32_t cycles = 0;  // done, those whose load failed included
    // The time the cycles done took; unknown in reports that predate it.
    std::optional<double> seconds;
    // Cycles whose load failed: failed cycles in which no tile was examined.
    std::uint32_t failed_loads = 0;
    // The last of them.
    std::optional<SoakLoadFailure> last_failed_load;
    // Ended before its bound (a signal, the run's time limit, a cycle that
    // could not run); the counts are those of the cycles done.
    bool cut_short = false;
    // Why, when known.
    std::optional<std::string> cut_short_reason;
    // Every tile that failed in some cycle, most failures first, then by logical number.
    std::vector<SoakTile> tiles;

    // Cycles in which the tiles were examined: those whose load did not fail.
    std::uint32_t examined_cycles() const { return cycles - std::min(failed_loads, cycles); }
    // Whether some cycle failed: a tile in it, or its load.
    bool failed() const { return !tiles.empty() || failed_loads > 0; }
    // "solid" (failed every cycle whose tiles were examined), "intermittent"
    // (some) or "clean".
    std::string_view class_of(const SoakTile& tile) const;
    friend bool operator==(const Soak&, const Soak&) = default;
};

const Check& soak_check();

// Adds the tiles that failed in `cycle`, cycle number `number` (from 1), to
// the soak, each failure as the first check that failed the tile names it,
// and keeps the tiles in their order.
void count_cycle(const Report& cycle, std::uint32_t number, Soak& soak);

// The soak's entry in the section's list of checks, and its reader; a
// failure is left in `fields`.
nlohmann::json soak_json(const Soak& soak);
Soak soak_from_json(const nlohmann::json& record, JsonFields& fields);

// After a soak the floor plan is a heat map: each tile marked by the share
// of the examined cycles in which it failed, on a light-to-dark scale.
enum class Heat { Clean, UnderQuarter, UnderHalf, UnderAll, Every, NotExamined };
inline constexpr std::array all_heats = {Heat::Clean, Heat::UnderQuarter, Heat::UnderHalf,
                                         Heat::UnderAll, Heat::Every, Heat::NotExamined};
// A tile that failed in some cycle by its share of `cycles`; else clean
// when examined.
Heat heat_of(const TileReport* tile, const SoakTile* soak, std::uint32_t cycles);

}  // namespace vyx_diag
