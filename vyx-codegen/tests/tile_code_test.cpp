// The tile code assembler: constants, unsigned adds, jumps, addresses and how
// encoder failures surface.
#include "test_support.hpp"

namespace vyx_codegen {
namespace {

using test::schedule_error;

// Values up to 0xFFFFF, the largest 20-bit value, take one word, and 0x100000 and above take
// three, so the cases pin the exact words on either side of that limit.
TEST(TileCode, SetziUsesOneWordBelowTwentyBitsAndThreeAbove) {
    struct Case {
        std::uint8_t reg;
        std::uint32_t immediate;
        std::vector<std::uint32_t> words;
    };
    const Case cases[] = {
        {3, 0x4C000, {0x1934C000}},
        {0, 0xFFFFF, {0x190FFFFF}},
        {5, 0x100000, {0x19500100, 0x4255A00C, 0x22550000}},
        {0, 0xFFFFFFFF, {0x190FFFFF, 0x4200A00C, 0x22000FFF}},
    };
    for (const Case& c : cases) {
        TileCode code;
        ASSERT_TRUE(code.setzi(c.reg, c.immediate).has_value());
        EXPECT_EQ(test::hex(code.words), test::hex(c.words)) << c.immediate;
    }
}

// The unsigned add is emitted as repeated adds of at most 0x7FFF. For example, 0x10000 is 65536 =
// 2 × 32767 + 2, which gives two full steps and then a step of 2. An immediate of 0 emits nothing.
TEST(TileCode, AddUnsignedSplitsIntoSignedSteps) {
    struct Case {
        std::uint32_t immediate;
        std::vector<std::uint32_t> words;
    };
    const Case cases[] = {
        {0, {}},
        {0x7FFF, {0x22007FFF}},
        {0x10000, {0x22007FFF, 0x22007FFF, 0x22000002}},
    };
    for (const Case& c : cases) {
        TileCode code;
        ASSERT_TRUE(code.add_unsigned(0, c.immediate).has_value());
        EXPECT_EQ(test::hex(code.words), test::hex(c.words)) << c.immediate;
    }
    // 0xFFFFFFFF in 0x7FFF steps: the remainder must not wrap the loop.
    TileCode code;
    ASSERT_TRUE(code.add_unsigned(1, 0xFFFFFFFF).has_value());
    // 0xFFFFFFFF = 131076 × 32767 + 3, so the sequence is 131076 full steps plus a final step of
    // 3, 131077 words in all; the count and the last word check that the remainder 3 closes the
    // sequence.
    EXPECT_EQ(code.words.size(), 0xFFFFFFFFu / 0x7FFF + 1);
    EXPECT_EQ(code.words.back(), 0x22110000u | (0xFFFFFFFFu % 0x7FFF));
}

TEST(TileCode, JumpLoadsRegisterZeroAndBranches) {
    TileCode code;
    ASSERT_TRUE(code.jump(0x4C000).has_value());
    // The first word matches the one-word setzi pattern above with register 0 in place of 3, so
    // the target goes into register 0 before the second word branches.
    EXPECT_WORDS(code.words, 0x1904C000, 0x43000000);
}

// A raw word is appended first, so the expected list also checks that each method appends after
// the existing words, in call order.
TEST(TileCode, MethodsEncodeTheirOperands) {
    TileCode code;
    code.instruction(0xDEADBEEF);
    ASSERT_TRUE(code.ld32(0, 11, 15, 0).has_value());
    ASSERT_TRUE(code.st32(0, 11, 15, 2).has_value());
    ASSERT_TRUE(code.add_immediate(11, 11, -8).has_value());
    ASSERT_TRUE(code.put_special(0xA4, 8).has_value());
    // call takes the target first.
    ASSERT_TRUE(code.call(0x4C100, 10).has_value());
    ASSERT_TRUE(code.brz(0, 0x4C200).has_value());
    EXPECT_WORDS(code.words, 0xDEADBEEF, 0x01B0F000, 0x4FB0F002, 0x22BBFFF8, 0x438080A4, 0x18A13040, 0x13013080);
}

TEST(TileCode, EncoderFailuresBecomeExchangeErrors) {
    TileCode code;
    // Each failure is wrapped: the codegen error's message prefixes the exchange error's message,
    // and the exchange error itself stays reachable through cause().
    const auto call = code.call(0x200000, 10);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error(), schedule_error("call operand"));
    EXPECT_EQ(call.error().message(), "exchange encoding failed: exchange schedule is not encodable: call operand");
    ASSERT_NE(call.error().cause(), nullptr);
    EXPECT_EQ(call.error().cause()->message(), "exchange schedule is not encodable: call operand");

    EXPECT_EQ(code.brz(0, 0x4C002).error(), schedule_error("brz operand"));
    EXPECT_EQ(code.ld32(0, 11, 15, 4096).error(), schedule_error("ld32 operand"));
    EXPECT_EQ(code.st32(0, 11, 15, 4096).error(), schedule_error("st32 operand"));
    // Failed calls append nothing, so after four failures the word list is still empty.
    EXPECT_TRUE(code.words.empty());
}

TEST(TileCode, BadRegisterFailsBeforeAnyWordIsAppended) {
    TileCode code;
    EXPECT_EQ(code.setzi(16, 0xFFFFFFFF).error(), schedule_error("setzi operand"));
    EXPECT_EQ(code.add_unsigned(16, 0x10000).error(), schedule_error("add register operand"));
    // With nothing to add, no word is emitted, and the bad register 16 is not reported.
    EXPECT_TRUE(code.add_unsigned(16, 0).has_value());
    EXPECT_TRUE(code.words.empty());
}

TEST(TileCode, AddressCountsWordsFromTheBase) {
    TileCode code;
    EXPECT_EQ(code.address(0x4C000).value(), 0x4C000u);
    code.words.assign(3, 0);
    EXPECT_EQ(code.address(0x4C000).value(), 0x4C00Cu);
    // Three words advance the address by 12 (0xC). 0xFFFFFFF3 + 12 is exactly 0xFFFFFFFF, while
    // 0xFFFFFFF4 + 12 no longer fits in 32 bits and fails.
    EXPECT_EQ(code.address(0xFFFFFFF3).value(), 0xFFFFFFFFu);
    EXPECT_EQ(code.address(0xFFFFFFF4).error(), invalid("generated code address overflow"));
    EXPECT_EQ(code.address(0xFFFFFFF4).error().message(), "invalid tile program: generated code address overflow");
}

}  // namespace
}  // namespace vyx_codegen
