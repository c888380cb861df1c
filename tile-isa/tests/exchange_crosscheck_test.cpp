// The table against the host-side instruction encoders of vyx_exchange: for
// every encoder, random operands in and around its range give the same word,
// or fail in both.
#include <random>

#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_exchange.hpp"

namespace {

using namespace tile_isa;

// Passes when both calls fail or both give the same word. The error contents are not compared.
template <typename A, typename B>
void expect_same(const A& host, const B& table, std::string_view what) {
    ASSERT_EQ(host.has_value(), table.has_value()) << what;
    if (host) {
        EXPECT_EQ(*host, *table) << what;
    }
}

TEST(ExchangeCrossCheck, EncodersAgreeWithTheTable) {
    std::mt19937 rng(7);
    // Draws registers 0 to 17, so roughly one in nine is out of range.
    auto reg = [&] { return static_cast<std::uint8_t>(rng() % 18); };  // 16 and 17 out of range
    // Draws values up to 0x20000F, clearing the low two bits three times in four. This yields
    // aligned, unaligned and too-large targets.
    auto target = [&] { return static_cast<std::uint32_t>(rng() % 0x200010) & ~(rng() % 4 == 0 ? 0u : 3u); };
    for (int n = 0; n < 5000; ++n) {
        std::uint8_t a = reg();
        std::uint8_t b = reg();
        std::uint8_t c = reg();
        // Each immediate is drawn a little past its field's range: imm20 up to 0x1000FF, simm16
        // from -35000 to 34999, imm12 up to 0x10FF. Any byte fits special8.
        auto imm20 = static_cast<std::uint32_t>(rng() % 0x100100);
        auto simm = static_cast<std::int32_t>(rng() % 70000) - 35000;
        auto imm12 = static_cast<std::uint16_t>(rng() % 0x1100);
        auto special = static_cast<std::uint8_t>(rng());
        std::uint32_t t = target();
        expect_same(vyx_exchange::encode_br_m(a), encode_br(a), "br");
        expect_same(vyx_exchange::encode_setzi_m(a, imm20), encode_setzi(a, imm20), "setzi");
        expect_same(vyx_exchange::encode_put_special_m(special, a), encode_put(special, a), "put");
        expect_same(vyx_exchange::encode_add_m_immediate(b, a, simm), encode_addi(b, a, simm), "addi");
        expect_same(vyx_exchange::encode_brz_m_immediate(a, t), encode_brz(a, t), "brz");
        expect_same(vyx_exchange::encode_shl_m_immediate(b, a, imm12), encode_shl(b, a, imm12), "shl");
        expect_same(vyx_exchange::encode_call_m_immediate(a, t), encode_call(a, t), "call");
        expect_same(vyx_exchange::encode_ld32_m_immediate(b, a, c, imm12), encode_ld32(b, a, c, imm12), "ld32");
        expect_same(vyx_exchange::encode_st32_m_immediate(b, a, c, imm12), encode_st32(b, a, c, imm12), "st32");
        // br_m and setzi_m return a bare word with no error, so they are compared only when the
        // operands are in range.
        if (a < 16 && imm20 < 0x100000) {
            EXPECT_EQ(vyx_exchange::br_m(a), encode_br(a).value());
            EXPECT_EQ(vyx_exchange::setzi_m(a, imm20), encode_setzi(a, imm20).value());
        }
    }
}

}  // namespace
