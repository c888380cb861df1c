// A device's floor plan as the checks paint it: every physical tile's cell
// on the 23 x 64 grid (physical tile = row * 64 + column) with the style it
// is drawn in, the legend's entries in order, and the heading. The checks
// paint it from the report record alone; the terminal map and the SVG
// picture only draw what they are given.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_exchange/topology.hpp"

namespace vyx_diag {

inline constexpr std::size_t floor_tiles = vyx_exchange::k7m0_tile_count;

// How one kind of cell is drawn.
struct CellStyle {
    char symbol;              // in the terminal map
    std::string_view ansi;    // SGR colour of the terminal map
    std::string_view fill;    // SVG fill colour, #rrggbb
    std::string_view label;   // in the legends
    std::string_view stroke;  // SVG outline colour; none when empty
};

// A tile that no check examined, and one whose state or record could not
// be read (reddish purple, of the Okabe-Ito colours the maps use).
inline constexpr CellStyle not_examined_style{'-', "2", "#e0e0e0", "not examined", ""};
inline constexpr CellStyle unreadable_style{'?', "1;38;5;175", "#cc79a7", "unreadable", ""};

struct FloorPlan {
    std::string heading = "Floor plan";
    std::array<const CellStyle*, floor_tiles> cells;
    // The styles the legend shows, in order, each with its count of cells.
    std::vector<const CellStyle*> legend;

    FloorPlan() { cells.fill(&not_examined_style); }
    std::size_t count(const CellStyle* style) const {
        return static_cast<std::size_t>(std::count(cells.begin(), cells.end(), style));
    }
};

}  // namespace vyx_diag
