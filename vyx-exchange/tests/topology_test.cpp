// The K7M0 table against its reference values and as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vyx_exchange.hpp"

namespace vyx_exchange {
namespace {

// Each case checks both the free function and the built table; for example, logical 46 is pair 23,
// block 1, and row 22 - 0 = 22, column 1, giving 22 * 64 + 1 = 1409.
TEST(Topology, ReferenceValues) {
    struct Case {
        std::uint16_t logical;
        std::uint16_t physical;
    };
    // Includes the serpentine turn at the top row (44..47) and the last pair.
    const Case cases[] = {{0, 0},       {1, 2},       {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
                          {47, 1411},   {48, 1345},   {90, 1}, {92, 4}, {184, 8},   {1470, 61}, {1471, 63}};
    const Topology topology = Topology::k7m0();
    for (const Case& c : cases) {
        EXPECT_EQ(k7m0_logical_to_physical(c.logical), c.physical) << c.logical;
        EXPECT_EQ(topology.physical(c.logical).value(), c.physical) << c.logical;
    }
}

// The sorted table equals 0 to 1471 index by index, so every physical tile appears exactly once.
TEST(Topology, K7m0IsAPermutationOfAllPhysicalTiles) {
    const Topology topology = Topology::k7m0();
    ASSERT_EQ(topology.tile_count(), 1472u);
    std::vector<std::uint16_t> sorted(topology.logical_to_physical().begin(), topology.logical_to_physical().end());
    std::ranges::sort(sorted);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        ASSERT_EQ(sorted[i], i);
    }
}

// The first logical tile past the count and the largest uint16_t value are both rejected, and each
// error carries that logical number and no cause.
TEST(Topology, PhysicalRejectsLogicalTilesBeyondTheCount) {
    const Topology topology = Topology::k7m0();
    for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{0xFFFF}}) {
        const auto result = topology.physical(logical);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ExchangeError(ExchangeError::Tile{logical}));
        EXPECT_EQ(result.error().cause(), nullptr);
    }
    EXPECT_EQ(topology.physical(1472).error().message(), "logical tile 1472 is out of range");
}

}  // namespace
}  // namespace vyx_exchange
