// The examination on a device model whose tiles run small hand-made programs
// (no package build): each classification from what the tile really did.
#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_device_model.hpp"
#include "examine.hpp"

namespace vyx_diag {
namespace {

// Fails the current test when encoding fails but still returns 0, so the test can go on and report
// any later mismatches too.
std::uint32_t word(std::expected<std::uint32_t, tile_isa::EncodeError> encoded) {
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or(0);
}

class Examine : public ::testing::Test {
protected:
    // Each test gets a fresh eight-tile model with the driver device opened on it, so faults and
    // programs never carry over between tests.
    void SetUp() override {
        device_model::Options options;
        options.tile_count = 8;
        auto created = device_model::DeviceModel::create(options);
        ASSERT_TRUE(created.has_value());
        model = std::move(*created);
        auto opened = vyx_driver::Device::open("/dev/vyx0", *model);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        device.emplace(std::move(*opened));
    }
    // Packs each word low byte first, so 0x11223344 is written as 44 33 22 11, then loads the
    // program at 0x4C010 and starts the tile there.
    void run(std::uint32_t tile, std::vector<std::uint32_t> code) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : code) {
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
            }
        }
        ASSERT_TRUE(model->write_tile_memory(tile, 0x4C010, bytes));
        model->start_tile(tile, 0x4C010);
    }
    // Logical numbers are the physical ones plus 100 (tile 2 becomes 102), all tiles sit in row 0
    // with the column equal to the physical number, and each stop is given 5 ms.
    std::vector<TileReport> examine(std::vector<std::uint16_t> physical) {
        std::vector<TilePlace> places;
        for (std::uint16_t p : physical) {
            places.push_back({.logical = static_cast<std::uint16_t>(p + 100), .physical = p, .row = 0, .column = p});
        }
        return examine_tiles(*device, places, std::chrono::milliseconds(5));
    }

    std::unique_ptr<device_model::DeviceModel> model;
    std::optional<vyx_driver::Device> device;
    // Not r0: the tile-debug reads use it.
    const std::uint32_t spin = word(tile_isa::encode_brz(13, 0x4C010));
};

// The trap in tile 0 is its second word, so its pc is 0x4C010 + 4 = 0x4C014; tile 3 runs an
// all-ones word as its only instruction.
TEST_F(Examine, ClassifiesEveryTileByWhatItDid) {
    run(0, {word(tile_isa::encode_setzi(1, 0)), word(tile_isa::encode_trap(2))});
    run(1, {word(tile_isa::encode_trap(3))});
    run(2, {spin});
    run(3, {0xFFFFFFFF});
    const auto tiles = examine({0, 1, 2, 3});
    ASSERT_EQ(tiles.size(), 4u);

    EXPECT_EQ(tiles[0].logical, 100);
    EXPECT_EQ(tiles[0].state, TileState::Ok);
    EXPECT_EQ(tiles[0].status, 0x20u);
    EXPECT_EQ(tiles[0].pc, 0x4C014u);
    EXPECT_EQ(tiles[0].exception, "TEXCPT_PBRK0");

    EXPECT_EQ(tiles[1].state, TileState::Exception);
    EXPECT_EQ(tiles[1].exception, "TEXCPT_PBRK1");
    EXPECT_EQ(tiles[1].pc, 0x4C010u);

    // Stopped for the read, then let go: the pc is where it spins.
    EXPECT_EQ(tiles[2].state, TileState::Running);
    EXPECT_EQ(tiles[2].context_state, 1u);
    EXPECT_EQ(tiles[2].pc, 0x4C010u);
    EXPECT_EQ(tiles[2].exception, "TEXCPT_NONE");
    EXPECT_EQ(tiles[2].error, std::nullopt);
    // Checks in the model itself that the examination left the spinning context running again.
    EXPECT_EQ(model->context(2, 0).state, device_model::CONTEXT_RUNNING);

    EXPECT_EQ(tiles[3].state, TileState::Exception);
    EXPECT_EQ(tiles[3].exception, "TEXCPT_INVALID_INSTR");
    // A single Exception tile is enough to make the whole result Failed.
    EXPECT_EQ(tiles_result(tiles), Result::Failed);
}

TEST_F(Examine, TileThatWillNotStopKeepsItsErrorAndTileDebugFailuresAreUnreadable) {
    run(0, {spin});
    run(1, {word(tile_isa::encode_trap(2))});
    // Tile 0's context 0 ignores stop requests, so its status is never read and the timeout is
    // kept as its error.
    model->faults().unstoppable_contexts.insert({0, 0});
    auto tiles = examine({0, 1});
    EXPECT_EQ(tiles[0].state, TileState::Running);
    EXPECT_EQ(tiles[0].status, std::nullopt);
    EXPECT_EQ(tiles[0].error, "device timeout: stopping tile context");
    EXPECT_EQ(tiles[1].state, TileState::Ok);

    // Set only after the first examination, so only the second run sees the failing tile-debug
    // status.
    model->faults().tdi_status = 0x1;
    tiles = examine({1});
    EXPECT_EQ(tiles[0].state, TileState::Unreadable);
    EXPECT_EQ(tiles[0].error, "invalid device data: TDI instruction failed with status 0x1");
}

// Eight tiles that all stop on trap 2 give an Ok result overall.
TEST_F(Examine, AllOnThePatchedBreakIsOk) {
    for (std::uint32_t t = 0; t < 8; ++t) {
        run(t, {word(tile_isa::encode_trap(2))});
    }
    const auto tiles = examine({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(tiles_result(tiles), Result::Ok);
}

}  // namespace
}  // namespace vyx_diag
