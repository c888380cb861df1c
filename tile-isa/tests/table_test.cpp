// Checks of the instruction table itself: forms never overlap, masks and
// fields cover every bit exactly once, encode and decode round-trip, and the
// words agree with the reference words of the host-side encoders.
#include <random>

#include <gtest/gtest.h>

#include "tile_isa.hpp"

namespace {

using namespace tile_isa;

TEST(Table, FormsDoNotOverlap) {
    auto all = forms();
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            // Some word matches both iff their matches agree on every bit both masks fix.
            bool overlap = ((all[i].match ^ all[j].match) & all[i].mask & all[j].mask) == 0;
            // An overlap would leave which form decode picks up to the table order.
            EXPECT_FALSE(overlap) << all[i].name << " and " << all[j].name;
        }
    }
}

// For each form, the mask and the operand fields must partition all 32 bits. The match must have
// no bits outside the mask, and form and find_form must both return this row.
TEST(Table, MaskAndOperandFieldsCoverEveryBitOnce) {
    for (const Form& f : forms()) {
        std::uint32_t fields = 0;
        for (Field field : f.operands()) {
            EXPECT_EQ(fields & field.mask(), 0u) << f.name << ": operand fields overlap";
            fields |= field.mask();
        }
        EXPECT_EQ(f.mask & fields, 0u) << f.name;
        EXPECT_EQ(f.mask | fields, 0xFFFFFFFFu) << f.name;
        EXPECT_EQ(f.match & ~f.mask, 0u) << f.name;
        EXPECT_EQ(&form(f.op), &f);
        EXPECT_EQ(find_form(f.name), &f);
    }
    EXPECT_EQ(find_form("nop"), nullptr);
}

// Any word a form matches re-encodes from its decoded operands to itself, and
// random operands survive encode then decode.
TEST(Table, EncodeDecodeRoundTrips) {
    std::mt19937 rng(1234);
    for (const Form& f : forms()) {
        for (int n = 0; n < 2000; ++n) {
            // Keeps the fixed bits and fills every operand bit at random, so any word built this
            // way must decode to f.
            std::uint32_t word = f.match | (static_cast<std::uint32_t>(rng()) & ~f.mask);
            ASSERT_EQ(decode(word), &f) << std::hex << word;
            std::vector<std::int64_t> operands;
            for (Field field : f.operands()) {
                operands.push_back(operand_value(field, word));
            }
            // Re-encoding the decoded operands must reproduce the exact word. This checks
            // operand_value against encode for every field kind, including sign extension and
            // target scaling.
            auto again = encode(f, operands);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(*again, word) << f.name;
        }
    }
}

TEST(Table, EncodeRejectsOperandsOutOfRange) {
    struct Case {
        std::expected<std::uint32_t, EncodeError> result;
        std::string message;
    };
    // Each case lies just outside one limit: one past the top, one below the bottom, an unaligned
    // target or a wrong operand count. Messages count operands from 1.
    Case cases[] = {
        {encode_setzi(0, 0x100000), "setzi operand 2 out of range"},
        {encode_setzi(16, 0), "setzi operand 1 out of range"},
        {encode_addi(0, 0, 32768), "addi operand 3 out of range"},
        {encode_addi(0, 0, -32769), "addi operand 3 out of range"},
        {encode_shl(0, 0, 4096), "shl operand 3 out of range"},
        {encode_call(10, 0x4C002), "call operand 2 out of range"},
        {encode_call(10, 0x200000), "call operand 2 out of range"},
        {encode_brz(0, -4), "brz operand 2 out of range"},
        {encode_ld32(0, 11, 15, 4096), "ld32 operand 4 out of range"},
        {encode_put(0x100, 0), "put operand 1 out of range"},
        {encode_sync(16), "sync operand 1 out of range"},
        {encode_trap(16), "trap operand 1 out of range"},
        {encode(Op::Br, {1, 2}), "br takes 1 operands"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    // Values just inside the limits: target 0x1FFFFC fills bits 0-18 with 0x7FFFF, and -32768
    // encodes as 0x8000.
    EXPECT_EQ(encode_call(10, 0x1FFFFC).value(), 0x18A7FFFFu);
    EXPECT_EQ(encode_addi(0, 0, -32768).value(), 0x22008000u);
    EXPECT_EQ(encode_setzi(0, 0xFFFFF).value(), 0x190FFFFFu);
}

// The reference words of the host-side instruction encoders, the fixed words
// of the tile debug access and the generated code of the probe.
TEST(Table, WordsMatchHostReferenceWords) {
    struct Case {
        std::expected<std::uint32_t, EncodeError> word;
        std::uint32_t expected;
    };
    // Known words that the table's encoders must reproduce bit for bit.
    Case cases[] = {
        {encode_br(10), 0x43A00000},
        {encode_br(0), 0x43000000},
        {encode_setzi(0, 0x4C000), 0x1904C000},
        {encode_put(0xA4, 8), 0x438080A4},
        {encode_addi(11, 11, -8), 0x22BBFFF8},
        {encode_addi(0, 0, -1), 0x2200FFFF},
        {encode_shl(5, 5, 12), 0x4255A00C},
        {encode_call(10, 0x4C100), 0x18A13040},
        {encode_brz(0, 0x4C200), 0x13013080},
        {encode_ld32(0, 11, 15, 0), 0x01B0F000},
        {encode_st32(0, 11, 15, 2), 0x4FB0F002},
        {encode_put(0xFF, 15), 0x43F080FF},
        {encode_get(0, special_status), 0x41000001},
        {encode_get(0, special_pc), 0x41000000},
        {encode_put(special_tdi_data, 0), 0x43008070},
        {encode_sync(sync_zone_host), 0x40C00000},
        {encode_setzi(2, 0x4C000), 0x1924C000},
        {encode_call(10, 0x4C300), 0x18A130C0},
        {encode_trap(vyx_hw::tile_exception_number(vyx_hw::TileExceptionKind::PatchedBreak0)), 0x50000002},
        {encode_halt(), 0x51000000},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.word);
        EXPECT_EQ(*c.word, c.expected) << std::hex << c.expected;
    }
}

TEST(Table, EachFormDecodesAndDisassembles) {
    struct Case {
        std::uint32_t word;
        Op op;
        std::string text;
    };
    // One decodable word for each form, with put and get also shown with specials that print by
    // name and in hex.
    Case cases[] = {
        {0x1904C000, Op::Setzi, "setzi r0, 0x4c000"},
        {0x22BBFFF8, Op::Addi, "addi r11, r11, -8"},
        {0x23123000, Op::Add, "add r2, r1, r3"},
        {0x24123000, Op::Sub, "sub r2, r1, r3"},
        {0x4255A00C, Op::Shl, "shl r5, r5, 12"},
        {0x13013080, Op::Brz, "brz r0, 0x4c200"},
        {0x14513080, Op::Bnz, "bnz r5, 0x4c200"},
        {0x18A13040, Op::Call, "call r10, 0x4c100"},
        {0x43A00000, Op::Br, "br r10"},
        {0x43008070, Op::Put, "put tdi_data, r0"},
        {0x438080A4, Op::Put, "put xa4, r8"},
        {0x43008055, Op::Put, "put 0x55, r0"},
        {0x41000001, Op::Get, "get r0, status"},
        {0x41100010, Op::Get, "get r1, cycle"},
        {0x01B0F000, Op::Ld32, "ld32 r0, r11, r15, 0"},
        {0x4FB0F002, Op::St32, "st32 r0, r11, r15, 2"},
        {0x0212D003, Op::Ld16, "ld16 r2, r1, r13, 3"},
        {0x4E12D003, Op::St16, "st16 r2, r1, r13, 3"},
        {0x40C00000, Op::Sync, "sync 12"},
        {0x50000002, Op::Trap, "trap 2"},
        {0x51000000, Op::Halt, "halt"},
    };
    for (const Case& c : cases) {
        const Form* f = decode(c.word);
        ASSERT_NE(f, nullptr) << c.text;
        EXPECT_EQ(f->op, c.op) << c.text;
        EXPECT_EQ(disassemble(c.word, 0x4C000), c.text);
    }
}

TEST(Table, StrayBitsMakeAWordUndecodable) {
    // Besides all-zero and all-ones words, each word is a valid form with one bit set in a
    // position its mask fixes, so no row matches it.
    for (std::uint32_t word : {0x00000000u, 0xFFFFFFFFu, 0x4200B000u, 0x43000001u, 0x13080000u, 0x40C00001u,
                               0x50000010u, 0x51000001u, 0x23000001u, 0x41000100u}) {
        EXPECT_EQ(decode(word), nullptr) << std::hex << word;
    }
    EXPECT_EQ(disassemble(0x4200B000, 0), ".word 0x4200b000");
}

TEST(Table, SignedAndTargetOperandsDecode) {
    // 0xFFF8 sign-extends to -8, while 0x7FFF stays positive. Target 0x7FFFF scales to byte
    // address 0x1FFFFC.
    EXPECT_EQ(operand_value(simm16, 0x22BBFFF8), -8);
    EXPECT_EQ(operand_value(simm16, 0x22BB7FFF), 32767);
    EXPECT_EQ(operand_value(target19, 0x1807FFFF), 0x1FFFFC);
    EXPECT_EQ(operand_value(zone4, 0x40C00000), 12);
}

// Lookup by name returns the special's number; an unknown name gives nullptr.
TEST(Table, SpecialsHaveNames) {
    ASSERT_NE(find_special("cycle"), nullptr);
    EXPECT_EQ(find_special("cycle")->number, special_cycle);
    EXPECT_EQ(find_special("bogus"), nullptr);
}

}  // namespace
