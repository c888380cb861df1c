// Which tiles a run examines, and where each one sits: tiles are chosen by
// logical number (the dense numbering programs use, 0 to 1471) and placed
// through the K7M0 topology on the 23 x 64 floor plan.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// The pieces of the number lists that --tiles and --devices take.
// A decimal number, all of `text`.
std::optional<std::size_t> parse_decimal(std::string_view text);
// The comma-separated items of `list`, empty ones included.
std::vector<std::string_view> list_items(std::string_view list);
// An item "N" or an inclusive range "FIRST-LAST"; nothing when malformed.
struct NumberRange {
    std::size_t first = 0;
    std::size_t last = 0;
};
std::optional<NumberRange> parse_number_range(std::string_view item);

// "all", or a comma-separated list of logical tiles and inclusive ranges
// ("0-63,100"), each below `tile_count`. The result is ascending, without
// duplicates. A malformed list fails with a message naming the bad item.
std::expected<std::vector<std::uint16_t>, vyx_support::MessageError> parse_tile_list(std::string_view list,
                                                                                   std::size_t tile_count);

// The place of each logical tile in `logical` (all below the tile count).
std::vector<TilePlace> place_tiles(const vyx_exchange::Topology& topology, const std::vector<std::uint16_t>& logical);

}  // namespace vyx_diag
