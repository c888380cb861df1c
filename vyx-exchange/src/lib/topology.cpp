// The K7M0 table. Logical tiles come in pairs sharing a row, two columns
// apart; 23 pairs fill a block (two columns over all rows); even blocks run up
// the rows and odd blocks down, and blocks 2k and 2k+1 interleave in columns
// 4k to 4k+3.
#include "vyx_exchange/topology.hpp"

namespace vyx_exchange {

std::uint16_t k7m0_logical_to_physical(std::uint16_t logical) {
    const unsigned pair = logical / 2u;
    const unsigned lane = logical % 2u;
    const unsigned block = pair / k7m0_rows;
    unsigned row = pair % k7m0_rows;
    if (block % 2u == 1u) {
        row = (k7m0_rows - 1u) - row;
    }
    const unsigned column = (block / 2u) * 4u + (block % 2u) + lane * 2u;
    return static_cast<std::uint16_t>(row * k7m0_columns + column);
}

Topology Topology::k7m0() {
    std::vector<std::uint16_t> table(k7m0_tile_count);
    for (std::uint16_t logical = 0; logical < k7m0_tile_count; ++logical) {
        table[logical] = k7m0_logical_to_physical(logical);
    }
    return Topology(std::move(table));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical_.size()) {
        return std::unexpected(ExchangeError(ExchangeError::Tile{logical}));
    }
    return logical_to_physical_[logical];
}

}  // namespace vyx_exchange
