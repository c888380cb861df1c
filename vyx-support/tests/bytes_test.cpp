/*
 * Checks the little-endian read, write and append helpers, and parse_u32, against worked tables.
 * Fields must lie wholly inside the buffer, and offsets whose sum with the width wraps around
 * size_t are refused. Refused writes must leave the buffer untouched.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "vyx_support/bytes.hpp"
#include "vyx_support/numbers.hpp"

namespace {

using namespace vyx_support;

TEST(Bytes, ReadsAreLittleEndianAndRefuseEveryFieldPastTheEnd) {
    const std::array<std::uint8_t, 9> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(read_le16(bytes, 0), 0x0201u);
    EXPECT_EQ(read_le32(bytes, 5), 0x09080706u);
    // Offset 1 plus width 8 ends exactly at byte 9, the last one there is.
    EXPECT_EQ(read_le64(bytes, 1), 0x0908070605040302u);
    // Offset 7 plus width 2 equals the size 9, the largest offset a 16-bit read accepts here.
    EXPECT_EQ(read_le16(bytes, 7), 0x0908u);
    // The last byte, a field over the end, an offset past it, and offsets
    // whose sum with the width would wrap.
    EXPECT_EQ(read_le<std::uint8_t>(bytes, 8), 0x09u);
    // 6 + 4 = 10 overruns the 9 bytes by one.
    EXPECT_EQ(read_le32(bytes, 6), std::nullopt);
    EXPECT_EQ(read_le64(bytes, 2), std::nullopt);
    EXPECT_EQ(read_le16(bytes, 10), std::nullopt);
    // max - 1 + 4 wraps around to 2, which a plain end check would let through.
    EXPECT_EQ(read_le32(bytes, std::numeric_limits<std::size_t>::max() - 1), std::nullopt);
    // An empty span refuses even offset 0.
    EXPECT_EQ(read_le32(std::span<const std::uint8_t>(), 0), std::nullopt);
}

TEST(Bytes, WritesRoundTripAndLeaveTheBufferAloneWhenRefused) {
    std::array<std::uint8_t, 8> bytes{};
    EXPECT_TRUE(write_le32(bytes, 4, 0xDEADBEEF));
    EXPECT_TRUE(write_le16(bytes, 0, 0x1234));
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x34, 0x12, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}));
    const auto before = bytes;
    // 5 + 4 = 9 against 8 bytes. The comparison with `before` shows nothing was written partly.
    EXPECT_FALSE(write_le32(bytes, 5, 1));
    EXPECT_FALSE(write_le64(bytes, 1, 1));
    EXPECT_FALSE(write_le16(bytes, std::numeric_limits<std::size_t>::max(), 1));
    EXPECT_EQ(bytes, before);
    EXPECT_TRUE(write_le64(bytes, 0, 0x0102030405060708));
    EXPECT_EQ(read_le64(bytes, 0), 0x0102030405060708u);

    std::vector<std::uint8_t> out;
    append_le16(out, 0xA1A2);
    append_le32(out, 0xB1B2B3B4);
    append_le64(out, 0xC1C2C3C4C5C6C7C8);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1, 0xC8, 0xC7, 0xC6, 0xC5, 0xC4, 0xC3,
                                              0xC2, 0xC1}));
    EXPECT_EQ(load_le32(out.data() + 2), 0xB1B2B3B4u);
    // The static_assert requires read_le32 to be usable at compile time.
    static_assert(read_le32(std::array<std::uint8_t, 4>{1, 0, 0, 0}, 0) == 1u);
}

}  // namespace

TEST(ParseU32, DecimalAndHexadecimalWholeTextsOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // Only whole texts parse. Spaces, a sign, trailing letters, empty text and a bare 0x are
    // refused, 0x and 0X both work, and 2^32 overflows in decimal and in hexadecimal.
    const Case cases[] = {
        {"0", 0u},          {"4294967295", 0xFFFFFFFFu}, {"0x4c030", 0x4C030u}, {"0XFF", 0xFFu},
        {"4294967296", {}}, {"0x100000000", {}},         {"", {}},              {"0x", {}},
        {"-1", {}},         {"12a", {}},                 {" 1", {}},            {"0x4c0 ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vyx_support::parse_u32(c.text), c.value) << c.text;
    }
}
