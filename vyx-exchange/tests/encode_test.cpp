// The encoders against the reference words, their operand ranges and the
// order in which operands are tested.
#include <gtest/gtest.h>

#include <string>

#include "vyx_exchange.hpp"

namespace vyx_exchange {

// This lets GoogleTest print an ExchangeError through its message when a comparison fails.
inline void PrintTo(const ExchangeError& error, std::ostream* os) { *os << error.message(); }

namespace {

// The word is checked for presence before it is compared, and a mismatch is printed in hex.
void expect_word(const Encoded& encoded, std::uint32_t word) {
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(*encoded, word) << std::hex << *encoded << " != " << word;
}

// The streamed word is evaluated only when the assertion fails, that is, only when a value is
// present; both the error's kind and its message text are compared.
void expect_schedule(const Encoded& encoded, const std::string& operand) {
    ASSERT_FALSE(encoded.has_value()) << std::hex << *encoded;
    EXPECT_EQ(encoded.error(), ExchangeError(ExchangeError::Schedule{operand}));
    EXPECT_EQ(encoded.error().message(), "exchange schedule is not encodable: " + operand);
}

// These are fixed reference words; each is the opcode, the fields shifted into place and the
// immediate.
TEST(Encode, ReferenceWords) {
    expect_word(encode_br_m(10), 0x43A00000);
    expect_word(encode_br_m(0), 0x43000000);
    expect_word(encode_setzi_m(0, 0x4C000), 0x1904C000);
    expect_word(encode_put_special_m(0xA4, 8), 0x438080A4);
    // Source and destination 11 fill fields A and B with 0xB, and -8 fills the low 16 bits with
    // 0xFFF8.
    expect_word(encode_add_m_immediate(11, 11, -8), 0x22BBFFF8);
    expect_word(encode_add_m_immediate(0, 0, -1), 0x2200FFFF);
    expect_word(encode_shl_m_immediate(5, 5, 12), 0x4255A00C);
    // The target 0x4C100 is stored as 0x4C100 >> 2 = 0x13040, and the return register 10 goes in
    // field A.
    expect_word(encode_call_m_immediate(10, 0x4C100), 0x18A13040);
    expect_word(encode_brz_m_immediate(0, 0x4C200), 0x13013080);
    expect_word(encode_ld32_m_immediate(0, 11, 15, 0), 0x01B0F000);
    expect_word(encode_st32_m_immediate(0, 11, 15, 2), 0x4FB0F002);
}

TEST(Encode, FieldsLandInTheirOwnBits) {
    // Distinct registers show which field each operand goes to.
    expect_word(encode_add_m_immediate(1, 2, 3), 0x22210003);
    // The shift word keeps its fixed 0xA000 in field C, and the immediate 3 fits below it.
    expect_word(encode_shl_m_immediate(1, 2, 3), 0x4221A003);
    expect_word(encode_ld32_m_immediate(1, 2, 3, 4), 0x01213004);
    expect_word(encode_st32_m_immediate(1, 2, 3, 4), 0x4F213004);
    // Register 15 lands in field A as 0xF00000 and special 0xFF in the low byte: 0x43008000 |
    // 0xF00000 | 0xFF.
    expect_word(encode_put_special_m(0xFF, 15), 0x43F080FF);
    expect_word(encode_add_m_immediate(15, 15, -32768), 0x22FF8000);
    expect_word(encode_add_m_immediate(15, 15, 32767), 0x22FF7FFF);
}

// The unchecked forms must equal the checked ones over every valid register, with setzi at its
// largest immediate.
TEST(Encode, RawFormsMatchTheTestingEncoders) {
    for (std::uint8_t reg = 0; reg < 16; ++reg) {
        EXPECT_EQ(br_m(reg), encode_br_m(reg).value());
        EXPECT_EQ(setzi_m(reg, 0xFFFFF), encode_setzi_m(reg, 0xFFFFF).value());
    }
}

// Each range is checked at its largest accepted value and its first rejected one.
TEST(Encode, OperandRanges) {
    expect_schedule(encode_br_m(16), "branch register");

    expect_word(encode_setzi_m(0, 0xFFFFF), 0x190FFFFF);
    expect_schedule(encode_setzi_m(0, 0x100000), "setzi operand");
    expect_schedule(encode_setzi_m(16, 0), "setzi operand");

    expect_schedule(encode_put_special_m(0, 16), "put source register");

    // These targets are misaligned, at the limit, and far beyond it while aligned; each is
    // rejected by both call and brz.
    for (std::uint32_t target : {0x4C002u, 0x200000u, 0xFFFFFFFCu}) {
        expect_schedule(encode_call_m_immediate(10, target), "call operand");
        expect_schedule(encode_brz_m_immediate(0, target), "brz operand");
    }
    // The largest aligned target 0x1FFFFC is stored as 0x7FFFF, the full 19 bits below field A.
    expect_word(encode_call_m_immediate(10, 0x1FFFFC), 0x18A7FFFF);
    expect_word(encode_brz_m_immediate(0, 0x1FFFFC), 0x1307FFFF);
    expect_schedule(encode_call_m_immediate(16, 0x4C000), "call operand");
    expect_schedule(encode_brz_m_immediate(16, 0x4C000), "brz operand");

    expect_word(encode_shl_m_immediate(0, 0, 4095), 0x4200AFFF);
    expect_schedule(encode_shl_m_immediate(0, 0, 4096), "shift-left operand");
    expect_schedule(encode_shl_m_immediate(16, 0, 1), "shift-left operand");

    expect_word(encode_ld32_m_immediate(0, 11, 15, 4095), 0x01B0FFFF);
    expect_schedule(encode_ld32_m_immediate(0, 11, 15, 4096), "ld32 operand");
    expect_schedule(encode_ld32_m_immediate(0, 11, 16, 0), "ld32 operand");
    expect_word(encode_st32_m_immediate(0, 11, 15, 4095), 0x4FB0FFFF);
    expect_schedule(encode_st32_m_immediate(0, 11, 15, 4096), "st32 operand");
    expect_schedule(encode_st32_m_immediate(16, 11, 15, 0), "st32 operand");
}

// A bad immediate is reported even with a bad register; once the immediate is valid (-32768), the
// register is reported.
TEST(Encode, AddTestsTheImmediateBeforeTheRegisters) {
    expect_schedule(encode_add_m_immediate(16, 0, 32768), "add immediate operand");
    expect_schedule(encode_add_m_immediate(0, 0, -32769), "add immediate operand");
    expect_schedule(encode_add_m_immediate(16, 0, -32768), "add register operand");
    expect_schedule(encode_add_m_immediate(0, 16, 0), "add register operand");
}

}  // namespace
}  // namespace vyx_exchange
