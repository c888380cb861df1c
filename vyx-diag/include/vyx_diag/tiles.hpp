// Which tiles a run examines, and where each one sits: tiles are chosen by
// logical number (the dense numbering programs use, 0 to 1471) and placed
// through the K7M0 topology on the 23 x 64 floor plan.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vyx_exchange.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

struct TilePlace {
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
    std::uint16_t row = 0;
    std::uint16_t column = 0;
    friend bool operator==(const TilePlace&, const TilePlace&) = default;
};

// "all", or a comma-separated list of logical tiles and inclusive ranges
// ("0-63,100"), each below `tile_count`. The result is ascending, without
// duplicates. A malformed list fails with a message naming the bad item.
std::expected<std::vector<std::uint16_t>, vyx_support::MessageError> parse_tile_list(std::string_view list,
                                                                                   std::size_t tile_count);

// The place of each logical tile in `logical` (all below the tile count).
std::vector<TilePlace> place_tiles(const vyx_exchange::Topology& topology, const std::vector<std::uint16_t>& logical);

}  // namespace vyx_diag
