// Tile lists and floor-plan places.
#include "vyx_diag/tiles.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vyx_diag {

// from_chars accepts no sign or leading space, so "-1", "+1" and " 1" fail. Empty text, trailing
// characters ("12a") and values beyond size_t (result_out_of_range) fail as well.
std::optional<std::size_t> parse_decimal(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits at every comma and keeps empty pieces: "" gives one empty item, and "1,,2" gives "1", ""
// and "2". The <= bound lets the piece after the last comma through, and comma + 1 past the end
// stops the loop.
std::vector<std::string_view> list_items(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// Without a dash both ends come from the whole item. "3-" and "-3" fail on their empty side, and
// "1-2-3" fails because "2-3" is not a number.
std::optional<NumberRange> parse_number_range(std::string_view item) {
    const std::size_t dash = item.find('-');
    const auto first = parse_decimal(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_decimal(item.substr(dash + 1));
    if (!first || !last) {
        return std::nullopt;
    }
    return NumberRange{*first, *last};
}

// Each item is checked before its tiles are added, so the first bad item ends the parse with the
// list and the item quoted. The result is sorted with duplicates dropped: "3,1-2,2" becomes 1, 2,
// 3.
std::expected<std::vector<std::uint16_t>, vyx_support::MessageError> parse_tile_list(std::string_view list,
                                                                                   std::size_t tile_count) {
    auto bad = [&](std::string_view item, std::string_view why) {
        return std::unexpected(vyx_support::MessageError(
            fmt::format("invalid tile list {:?}: {:?} {}", std::string(list), std::string(item), why)));
    };
    std::vector<std::uint16_t> tiles;
    if (list == "all") {
        for (std::size_t t = 0; t < tile_count; ++t) {
            tiles.push_back(static_cast<std::uint16_t>(t));
        }
        return tiles;
    }
    for (const std::string_view item : list_items(list)) {
        const auto range = parse_number_range(item);
        if (!range) {
            return bad(item, "is not a logical tile number or a range FIRST-LAST");
        }
        if (range->first > range->last) {
            return bad(item, "is a range whose first tile is above its last");
        }
        if (range->last >= tile_count) {
            return bad(item, fmt::format("is beyond the last logical tile, {}", tile_count - 1));
        }
        for (std::size_t t = range->first; t <= range->last; ++t) {
            tiles.push_back(static_cast<std::uint16_t>(t));
        }
    }
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    return tiles;
}

// Row and column split the physical number by the floor plan's width. With 64 columns, as the
// end-to-end runs show, physical 1409 is row 22, column 1.
std::vector<TilePlace> place_tiles(const vyx_exchange::Topology& topology, const std::vector<std::uint16_t>& logical) {
    std::vector<TilePlace> places;
    places.reserve(logical.size());
    const auto table = topology.logical_to_physical();
    for (std::uint16_t tile : logical) {
        const std::uint16_t physical = table[tile];
        places.push_back({.logical = tile,
                          .physical = physical,
                          .row = static_cast<std::uint16_t>(physical / vyx_exchange::k7m0_columns),
                          .column = static_cast<std::uint16_t>(physical % vyx_exchange::k7m0_columns)});
    }
    return places;
}

}  // namespace vyx_diag
