/*
 * Exercises tile_image, which turns one tile's segments into a flat byte image from the lowest
 * segment start to the highest end. The `segment` helper fixes flags at 5, and `tile` wraps one
 * tile in an otherwise default Application. The cases cover zero-filled gaps and data tails,
 * segment order, zero-sized segments, tile selection with its single trace event, a whole-window
 * image, the exact rejection messages, a repeated tile number and a long segment list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vyx_package.hpp"
#include "vyx_support/log.hpp"

namespace {

using namespace vyx_package;
namespace log = vyx_support::log;

Segment segment(std::uint32_t address, std::uint32_t memory_size, Bytes data) {
    return Segment{.address = address, .memory_size = memory_size, .data = std::move(data), .flags = 5};
}

Application tile(std::uint32_t physical_tile, std::vector<Segment> segments) {
    Application application;
    application.tiles.push_back(TileImage{.physical_tile = physical_tile, .segments = std::move(segments)});
    return application;
}

TEST(TileImage, SingleSegmentIsItsData) {
    const Application application = tile(2, {segment(0x4C010, 8, {1, 2, 3, 4, 5, 6, 7, 8})});
    EXPECT_EQ(tile_image(application, 2).value(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TileImage, GapsAndDataTailsAreZeroInAnySegmentOrder) {
    const Segment first = segment(0x4C010, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    const Segment second = segment(0x4C020, 16, {9, 10, 11, 12});
    // The image runs from 0x4C010 to 0x4C030, 32 bytes. It holds 8 data bytes, an 8-byte gap, 4
    // data bytes, then 12 zeros for the rest of the 16-byte second segment.
    const Bytes expected = {1, 2,  3,  4,  5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                            9, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tile_image(tile(0, {first, second}), 0).value(), expected);
    EXPECT_EQ(tile_image(tile(0, {second, first}), 0).value(), expected);
}

TEST(TileImage, ZeroSizedSegmentsCountForTheBaseOnly) {
    // A zero-sized segment below the others moves the load base; one inside
    // another segment changes nothing.
    const Application application =
        tile(0, {segment(0x4C008, 4, {1, 2, 3, 4}), segment(0x4C000, 0, {}), segment(0x4C009, 0, {})});
    // The zero-sized segment at 0x4C000 sets the base, so the data at 0x4C008 lands at offset 8
    // after 8 zeros. The one at 0x4C009 adds nothing.
    EXPECT_EQ(tile_image(application, 0).value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(TileImage, PicksTheRequestedTileAndLogsTheImage) {
    Application application = tile(3, {segment(0x4C010, 4, {1, 1, 1, 1})});
    application.tiles.push_back(TileImage{.physical_tile = 7, .segments = {segment(0x4C100, 0x20, {2, 2})}});

    log::CapturingSink sink;
    log::ScopedSink guard(sink);
    const auto image = tile_image(application, 7);
    ASSERT_TRUE(image.has_value());
    // Tile 7's segment spans 0x20 bytes but holds only 2 data bytes, so the image is 2, 2 and 30
    // zeros. Tile 3's bytes do not appear.
    EXPECT_EQ(*image,
              (Bytes{2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // One trace event per call. The load base is logged as lower-case hex with a 0x prefix, and
    // the size in decimal.
    ASSERT_EQ(sink.events.size(), 1u);
    const log::Event& event = sink.events[0];
    EXPECT_EQ(event.level, log::Level::Trace);
    EXPECT_EQ(event.target, "vyx_package");
    EXPECT_EQ(event.message, "reconstructing tile image");
    EXPECT_EQ(*event.field("physical_tile"), "7");
    EXPECT_EQ(*event.field("load_base"), "0x4c100");
    EXPECT_EQ(*event.field("image_bytes"), "32");
}

TEST(TileImage, WholeTileMemory) {
    Bytes data(0x9C000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A varying pattern, so any byte placed at the wrong offset changes the result.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const Application application = tile(0, {segment(0x4C000, 0x9C000, data)});
    EXPECT_EQ(tile_image(application, 0).value(), data);
}

TEST(TileImage, RejectsWhatItCannotFlatten) {
    struct Case {
        std::string name;
        Application application;
        std::uint32_t physical_tile;
        std::string error;
    };
    // The overflow case passes its first segment and fails on the second, whose end exceeds 32
    // bits. The window case reports the segment at address 0 because it comes first in the list.
    const std::vector<Case> cases = {
        {"unknown tile", tile(0, {segment(0x4C010, 1, {1})}), 7, "unknown tile 7"},
        {"no segments", tile(0, {}), 0, "tile has no loadable segments"},
        {"data longer than memory", tile(0, {segment(0x4C010, 1, {1, 2})}), 0,
         "invalid segment on tile 0: address=0x4c010 end=0x4c011 memory_size=1 data_size=2"},
        {"data on a zero-sized segment", tile(0, {segment(0x4C010, 4, {}), segment(0x4C010, 0, {1})}), 0,
         "invalid segment on tile 0: address=0x4c010 end=0x4c010 memory_size=0 data_size=1"},
        {"end past 32 bits", tile(0, {segment(0x4C010, 1, {}), segment(0xFFFFFFFF, 2, {1, 2})}), 0,
         "segment address overflow"},
        // Without the window check the span from 0 to the top of the address
        // space would make a 4 GiB image.
        {"outside tile memory", tile(0, {segment(0, 1, {}), segment(0xFFFFFF00, 0xFF, {})}), 0,
         "invalid segment on tile 0: address=0x0 end=0x1 memory_size=1 data_size=0"},
        {"overlapping segments", tile(0, {segment(0x4C010, 8, {1}), segment(0x4C014, 8, {2})}), 0,
         "overlapping segments on tile 0: 0x4c010..0x4c018 and 0x4c014..0x4c01c"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto image = tile_image(test.application, test.physical_tile);
        ASSERT_FALSE(image.has_value());
        // Only the prefix is added to each case's text, so the messages must match exactly.
        EXPECT_EQ(image.error().message(), "invalid package: " + test.error);
    }
}

TEST(TileImage, FirstTileWithTheNumberWins) {
    Application application = tile(1, {segment(0x4C010, 1, {1})});
    application.tiles.push_back(TileImage{.physical_tile = 1, .segments = {segment(0x4C010, 1, {2})}});
    // Both tiles are numbered 1 and use the same address. The result is built from the first
    // tile's byte, and the repeat is not reported as an error.
    EXPECT_EQ(tile_image(application, 1).value(), (Bytes{1}));
}

TEST(TileImage, ManySegments) {
    // More segments than fit the on-stack sorting buffer.
    std::vector<Segment> segments;
    Bytes expected;
    for (std::uint32_t i = 0; i < 100; ++i) {
        // Segments are listed from the highest address down, so the image checks sorting too.
        // Segment i starts at 0x4C000 + 4*i with the byte i followed by three zeros.
        segments.push_back(segment(0x4C000 + 4 * (99 - i), 4, {static_cast<std::uint8_t>(99 - i)}));
    }
    for (std::uint32_t i = 0; i < 100; ++i) {
        expected.insert(expected.end(), {static_cast<std::uint8_t>(i), 0, 0, 0});
    }
    EXPECT_EQ(tile_image(tile(0, segments), 0).value(), expected);
}

}  // namespace
