// The floor plan of a report: every physical tile in its place on the 23 x 64
// grid (physical tile = row * 64 + column), marked as the report's checks
// paint it. Drawn for a terminal or as an SVG picture, from the Report
// record alone, so a saved report draws the same as a live run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vyx_diag/floor_plan.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_diag/text.hpp"

namespace vyx_diag {

// The plan as every check with a record in `report` paints it, in the
// registry's order.
FloorPlan floor_plan(const Report& report);

// Whether some check's record places a tile on the floor plan: the
// examined tiles, or a soak's failing ones when it kept only its counts.
bool places_tiles(const Report& report);

// The terminal map: a heading, column labels, one labelled line per row and
// a legend with counts. `color` adds ANSI colours around the symbols.
std::string terminal_map(const Report& report, bool color);

// An SVG document of the floor plan: tiles filled as painted with a <title>
// each, axes, a legend with counts and the summary in the caption.
std::string svg_map(const Report& report);
// Where the centre of the tile at (row, column) lies in svg_map's picture.
std::array<double, 2> svg_tile_centre(std::uint16_t row, std::uint16_t column);

// What follows the checks' summaries in the human report: the checks'
// details (the stops of the first failing tiles), then the terminal map.
// Empty when no check placed a tile, and when all 1472 were examined and
// every check passed: the summary lines say all there is.
std::string human_details(const Report& report, bool color);

}  // namespace vyx_diag
