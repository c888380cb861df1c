// The logical-to-physical tile table of a device system. Programs number
// tiles densely; the device numbers them by floor plan (row * 64 + column).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vyx_exchange/error.hpp"

namespace vyx_exchange {

class Topology {
public:
    // The K7M0 system: 1472 tiles in 23 rows of 64 columns.
    static Topology k7m0();

    std::size_t tile_count() const { return logical_to_physical_.size(); }
    // The physical tile of a logical tile, or ExchangeError::Tile.
    std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;
    // Entry i is the physical tile number of logical tile i.
    std::span<const std::uint16_t> logical_to_physical() const { return logical_to_physical_; }

private:
    explicit Topology(std::vector<std::uint16_t> table) : logical_to_physical_(std::move(table)) {}

    std::vector<std::uint16_t> logical_to_physical_;
};

// The K7M0 floor plan: physical tile = row * k7m0_columns + column, every
// place of the grid holding a tile.
inline constexpr std::uint16_t k7m0_rows = 23;
inline constexpr std::uint16_t k7m0_columns = 64;
inline constexpr std::uint16_t k7m0_tile_count = k7m0_rows * k7m0_columns;

// The K7M0 serpentine mapping; defined for logical 0 to 1471 only.
std::uint16_t k7m0_logical_to_physical(std::uint16_t logical);

}  // namespace vyx_exchange
