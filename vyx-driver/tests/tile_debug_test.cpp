// Tile debug access: exception names, the TDI instruction handshake and the
// stop-examine-release sequence around a context read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;
using Access = FakeNode::Access;

// Drives a fake device node through the tile debug calls and checks both the returned values and
// the exact stores made. Each tile owns a 0x40-byte window of sixteen 32-bit words from 0x30000:
// word 0 holds two state bits per context, word 1 the stop requests, word 7 the value read back
// and word 8 the instruction status. An instruction run stores word 9, then word 4, then word 3. A
// context not already stopped has its stop bit set, is examined, has word 1 restored and, when the
// driver set that bit itself, is released through word 6.
constexpr std::uint16_t TILE = 5;
// For tile 5 the window starts at 0x30000 + 0x140 = 0x30140, and word(n) adds 4 bytes per word.
constexpr std::uint32_t WORDS = 0x30000 + 0x40 * TILE;

constexpr std::uint32_t word(std::uint32_t n) { return WORDS + 4 * n; }

// Only bits 4 to 7 of the status pick the exception: 0x12345678 has 7 there (EXCONF) and
// 0xFFFFFF0F has 0 (NONE), whatever the other bits hold.
TEST(TileExceptionTest, DecodesBitsFourToSevenAndNamesThem) {
    EXPECT_EQ(TileException::from_status(0x20), TileException::PatchedBreak0);
    EXPECT_EQ(TileException::from_status(0x20).architecture_name(), "TEXCPT_PBRK0");
    EXPECT_EQ(fmt::format("{}", TileException::from_status(0x12345678)), "TEXCPT_EXCONF");
    EXPECT_EQ(TileException::from_status(0x12345678), TileException::InvalidExchangeConfiguration);
    EXPECT_EQ(TileException::from_status(0xFFFFFF0F), TileException::None);
    const std::vector<std::string_view> names = {
        "TEXCPT_NONE",        "TEXCPT_RBRK",      "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
        "TEXCPT_BOS",         "TEXCPT_FP",        "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
        "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
        "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",   "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
    // Shifting each value 0 to 15 into bits 4 to 7 walks every exception once, matching the table
    // by position and checking that value() returns the 4-bit field.
    for (std::uint32_t value = 0; value < 16; ++value) {
        EXPECT_EQ(TileException::from_status(value << 4).architecture_name(), names[value]);
        EXPECT_EQ(TileException::from_status(value << 4).value(), value);
    }
    EXPECT_NE(TileException::from_status(0x10), TileException::from_status(0x20));
}

class TileDebugTest : public testing::FakeDeviceTest {
protected:
    // The stores of one instruction run.
    static std::vector<Access> instruction(std::uint32_t context, std::uint32_t word3) {
        // Word 9 always gets 6 first, then the context number, then the instruction word; stores()
        // is compared as a sequence, so this order is checked.
        return {{true, word(9), 6}, {true, word(4), context}, {true, word(3), word3}};
    }
    static void append(std::vector<Access>& to, const std::vector<Access>& more) {
        to.insert(to.end(), more.begin(), more.end());
    }
};

TEST_F(TileDebugTest, ContextStateIsTwoBitsPerContext) {
    // Context n's state sits in bits 2n and 2n+1 of word 0, so 0b11'10'01'00 gives states 0, 1, 2
    // and 3 for contexts 0 to 3.
    node.reg(word(0)) = 0b11'10'01'00;
    EXPECT_EQ(device->tile_context_state(TILE, 0).value(), 0u);
    EXPECT_EQ(device->tile_context_state(TILE, 1).value(), 1u);
    EXPECT_EQ(device->tile_context_state(TILE, 2).value(), 2u);
    EXPECT_EQ(device->tile_context_state(TILE, 3).value(), 3u);
}

TEST_F(TileDebugTest, StoppedContextIsReadWithoutStopOrRelease) {
    // State 3 counts as already stopped, so only the two instruction runs are stored, and the
    // status is whatever word 7 holds.
    node.reg(word(0)) = 3;
    node.reg(word(7)) = 0x20;
    auto status = device->read_tile_context_status(TILE, 0);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 0x20u);
    std::vector<Access> expected = instruction(0, 0x41000001);
    append(expected, instruction(0, 0x43008070));
    EXPECT_EQ(node.stores(), expected);
}

TEST_F(TileDebugTest, RunningContextIsStoppedRestoredAndReleased) {
    // Bit 3 belongs to another context and must survive: the stop request ORs in 0b10 to give
    // 0b1010, and the restore writes back exactly 0b1000.
    node.reg(word(1)) = 0b1000;
    // Context 1 runs (state 1) until its stop bit is requested.
    node.reg(word(0)) = 1 << 2;
    // The fake switches context 1 to state 3 as soon as its stop bit is stored, so the next read
    // of word 0 sees it stopped.
    node.on_store = [this](std::uint32_t offset, std::uint32_t value) {
        if (offset == word(1) && (value & 0b10) != 0) {
            node.reg(word(0)) = 3 << 2;
        }
    };
    node.reg(word(7)) = 0x4C010;
    auto pc = device->read_tile_program_counter(TILE, 1);
    ASSERT_TRUE(pc.has_value()) << pc.error().message();
    EXPECT_EQ(*pc, 0x4C010u);
    std::vector<Access> expected = {{true, word(1), 0b1010}};
    append(expected, instruction(1, 0x41000000));
    append(expected, instruction(1, 0x43008070));
    expected.push_back({true, word(1), 0b1000});
    // The release bit 0b10 goes to word 6 only after word 1 is restored.
    expected.push_back({true, word(6), 0b10});
    EXPECT_EQ(node.stores(), expected);
}

TEST_F(TileDebugTest, StopBitAlreadyRequestedIsNotReleased) {
    node.reg(word(1)) = 0b1;
    // The stop bit of context 0 is already set, and word 0 reads as state 1 twice before reading
    // 2.
    node.load_script[word(0)] = {1, 1, 2};
    ASSERT_TRUE(device->read_tile_context_status(TILE, 0).has_value());
    const auto stores = node.stores();
    // Requesting an already-set bit stores the same word and the restore writes it back unchanged;
    // with no store to word 6 the context is left held, as it was found.
    EXPECT_EQ(stores.front(), (Access{true, word(1), 1}));
    EXPECT_EQ(stores.back(), (Access{true, word(1), 1}));
    EXPECT_EQ(std::count_if(stores.begin(), stores.end(), [](const Access& a) { return a.offset == word(6); }), 0);
}

TEST_F(TileDebugTest, InactiveContextIsQuiescentOnlyWhenTheCallerSaysSo) {
    node.reg(word(0)) = 0;
    // State 0 with the quiescent flag set runs the callback directly: no stop, no instruction, no
    // store.
    auto value = device->with_tile_context(TILE, 0, true, [] { return Result<std::uint32_t>(42); });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42u);
    EXPECT_TRUE(node.stores().empty());

    // Not quiescent: a stop is requested, and this context never stops.
    auto stopped = device->with_stopped_tile_context(TILE, 0, [] { return Result<std::uint32_t>(42); });
    // Without that flag a stop is requested and the state never changes; the failure leaves word 1
    // holding the stop bit and records no sleep on the node.
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "device timeout: stopping tile context");
    // The stop request stays.
    EXPECT_THAT(node.stores(), ElementsAre(Access{true, word(1), 1}));
    EXPECT_EQ(node.sleeps, 0u);
}

TEST_F(TileDebugTest, ContextBeyondSixIsRejectedWithoutAccess) {
    // Context 7 fails the range check before any load or store reaches the node.
    auto status = device->read_tile_context_status(TILE, 7);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "invalid device data: tile context out of range");
    EXPECT_TRUE(node.accesses.empty());
}

TEST_F(TileDebugTest, BusyThenErrorStatusFailsWithTheWholeWord) {
    node.reg(word(0)) = 3;
    // Status 0x9 still counts as busy although bit 0 is set; only the third read, 0x1, ends the
    // wait, and that whole word appears in the error.
    node.load_script[word(8)] = {0x9, 0x9, 0x1};
    auto status = device->read_tile_context_status(TILE, 0);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "invalid device data: TDI instruction failed with status 0x1");
    EXPECT_EQ(node.sleeps, 0u);
}

TEST_F(TileDebugTest, InstructionFailureStillRestoresTheStopWord) {
    // Context 0 reads running once and then stopped, while every instruction reports status 0x2.
    node.load_script[word(0)] = {1, 3};
    node.reg(word(8)) = 0x2;
    auto status = device->read_tile_context_status(TILE, 0);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "invalid device data: TDI instruction failed with status 0x2");
    const auto stores = node.stores();
    ASSERT_GE(stores.size(), 2u);
    // Even after the failed instruction, word 1 goes back to 0 and bit 0 is released through word
    // 6, in that order, as the last two stores.
    EXPECT_EQ(stores[stores.size() - 2], (Access{true, word(1), 0}));
    EXPECT_EQ(stores.back(), (Access{true, word(6), 1}));
}

TEST_F(TileDebugTest, EndlesslyBusyInstructionTimesOut) {
    // Status 0x8 keeps the instruction busy forever; the fake clock must pass 100 ms before the
    // timeout is returned.
    node.reg(word(8)) = 0x8;
    const auto start = node.clock;
    auto done = device->execute_tile_instruction(TILE, 0, 0x41000001);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "device timeout: TDI instruction");
    EXPECT_GE(node.clock - start, std::chrono::milliseconds(100));
}

TEST_F(TileDebugTest, TilesBeyondTheWindowFailTheOffsetTest) {
    // Tile 5120 puts word 0 at 0x30000 + 0x40 × 5120 = 0x80000, the first offset refused; tile
    // 5119 word 15, at 0x7FFFC, is still accepted.
    auto state = device->tile_context_state(5120, 0);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message(), "invalid device data: configuration offset 0x80000");
    EXPECT_TRUE(device->read_tile_debug(5119, 15).has_value());
    // Word 0x40000000 of tile 0 lands at 0x30000 + 4 × 0x40000000 = 0x100030000, so the offset is
    // reported without wrapping at 32 bits.
    auto far = device->write_tile_debug(0, 0x40000000, 1);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().message(), "invalid device data: configuration offset 0x100030000");
}

}  // namespace
}  // namespace vyx_driver
