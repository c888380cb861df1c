// The floor plan of a report: every physical tile in its place on the 23 x 64
// grid (physical tile = row * 64 + column), marked with what its context 0
// was found doing. Drawn for a terminal or as an SVG picture, from the
// Report record alone, so a saved report draws the same as a live run.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/report.hpp"
#include "vyx_exchange/topology.hpp"

namespace vyx_diag {

// A tile's outcome on the floor plan: its state, a memory fault (the tile
// booted and its memory check found one), or not examined at all. In the
// order of the legends; a report without the memory check leaves
// MemoryFault out of them.
enum class Outcome { Ok, Exception, Running, Unreadable, NotExamined, MemoryFault };
inline constexpr std::array all_outcomes = {Outcome::Ok,         Outcome::MemoryFault, Outcome::Exception,
                                            Outcome::Running,    Outcome::Unreadable,  Outcome::NotExamined};
inline constexpr std::size_t floor_tiles = vyx_exchange::k7m0_tile_count;

struct OutcomeStyle {
    char symbol;                // in the terminal map
    std::string_view ansi;      // SGR colour of the terminal map
    std::string_view fill;      // SVG fill colour, #rrggbb
    std::string_view label;     // in the legends
};
const OutcomeStyle& outcome_style(Outcome outcome);

// Cell `physical` holds the report's tile placed there, if it was examined.
using FloorCells = std::array<const TileReport*, floor_tiles>;
FloorCells floor_cells(const Report& report);
// Cell `physical` holds the memory check's outcome of the tile there, if it had one.
using MemoryCells = std::array<const memory_check::TileOutcome*, floor_tiles>;
MemoryCells memory_cells(const Report& report);
// The boot state, unless the tile booted and its memory is faulty or
// could not be checked (then MemoryFault, and Unreadable).
Outcome outcome_of(const TileReport* tile, const memory_check::TileOutcome* memory = nullptr);

// The report's tiles counted by outcome (indexed by the enumerator's
// value), not-examined tiles included.
std::array<std::size_t, all_outcomes.size()> outcome_counts(const Report& report);
// The outcomes a legend of the report shows, in order.
std::vector<Outcome> legend_outcomes(const Report& report);

// After a soak the floor plan is a heat map: each tile marked by the share
// of the cycles done in which it failed, on a light-to-dark scale.
enum class Heat { Clean, UnderQuarter, UnderHalf, UnderAll, Every, NotExamined };
inline constexpr std::array all_heats = {Heat::Clean, Heat::UnderQuarter, Heat::UnderHalf,
                                         Heat::UnderAll, Heat::Every, Heat::NotExamined};
const OutcomeStyle& heat_style(Heat heat);
// Cell `physical` holds the soak's record of the tile there, if it ever failed.
using SoakCells = std::array<const SoakTile*, floor_tiles>;
SoakCells soak_cells(const Report& report);
// A tile that failed in some cycle by its share of `cycles`; else clean
// when examined.
Heat heat_of(const TileReport* tile, const SoakTile* soak, std::uint32_t cycles);
// The report's tiles counted by heat (indexed by the enumerator's value).
std::array<std::size_t, all_heats.size()> heat_counts(const Report& report);

// The terminal map: a heading, column labels, one labelled line per row and
// a legend with counts. `color` adds ANSI colours around the symbols.
std::string terminal_map(const Report& report, bool color);

// An SVG document of the floor plan: tiles filled by outcome with a <title>
// each, axes, a legend with counts and the summary in the caption.
std::string svg_map(const Report& report);
// Where the centre of the tile at (row, column) lies in svg_map's picture.
std::array<double, 2> svg_tile_centre(std::uint16_t row, std::uint16_t column);

// What follows the human summary: the stops of the first failing tiles, then
// the terminal map. Empty when no tile was examined, and when all 1472 were
// and every one is ok: the summary line says all there is.
std::string human_details(const Report& report, bool color);

enum class ColorMode { Auto, Always, Never };
std::optional<ColorMode> color_mode_from_name(std::string_view name);
// Auto: when `is_terminal` and NO_COLOR is unset or empty (`no_color`).
bool use_color(ColorMode mode, bool is_terminal, const char* no_color);

}  // namespace vyx_diag
