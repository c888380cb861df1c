// The bootloader validity rule: the intact image passes, padded with zeros as
// the autoloader installs it; any changed, lost or appended byte fails.
#include <gtest/gtest.h>

#include "tile_isa.hpp"

namespace {

using namespace tile_isa;

// Three words serialised little-endian into 12 bytes, a whole number of instruction words as
// make_bootloader_image requires. The table tests show these words are sync 12, a brz and halt.
std::vector<std::uint8_t> sample_code() {
    std::vector<std::uint8_t> code;
    for (std::uint32_t word : {0x40C00000u, 0x13013010u, 0x51000000u}) {
        for (int i = 0; i < 4; ++i) {
            code.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    }
    return code;
}

TEST(Bootloader, Crc32MatchesTheIeeeCheckValue) {
    std::string_view check = "123456789";
    EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}

TEST(Bootloader, ImageHasHeaderThenCode) {
    auto image = make_bootloader_image(sample_code()).value();
    // 16 header bytes (four 32-bit words) plus 12 code bytes.
    ASSERT_EQ(image.size(), 28u);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 8),
              (std::vector<std::uint8_t>{'T', 'B', 'L', '1', 1, 0, 0, 0}));
    // The length word is little-endian, so its first byte holds the whole total of 28.
    EXPECT_EQ(image[8], 28);
    EXPECT_TRUE(is_valid_bootloader(image));
}

TEST(Bootloader, PaddedInstallIsValid) {
    auto image = make_bootloader_image(sample_code()).value();
    image.resize(1024, 0);
    EXPECT_TRUE(is_valid_bootloader(image));
    image.resize(4096, 0);
    EXPECT_TRUE(is_valid_bootloader(image));
    image.resize(4100, 0);
    // 4100 exceeds the 4096-byte limit, so this fails even though the padding is zero.
    EXPECT_FALSE(is_valid_bootloader(image));
}

TEST(Bootloader, AnyCorruptionIsCaught) {
    auto image = make_bootloader_image(sample_code()).value();
    image.resize(1024, 0);
    // Flips one bit in each of the magic, version, length and CRC words, the first and last code
    // bytes, and the first and last padding bytes.
    for (std::size_t i : {0u, 4u, 8u, 12u, 16u, 27u, 28u, 1023u}) {
        auto bad = image;
        bad[i] ^= 0x01;
        EXPECT_FALSE(is_valid_bootloader(bad)) << "byte " << i;
    }
    // 24 bytes is shorter than the stated length of 28. 8 bytes is shorter than the header, and
    // all-zero bytes fail the magic test.
    EXPECT_FALSE(is_valid_bootloader(std::span(image).first(24)));  // truncated transfer
    EXPECT_FALSE(is_valid_bootloader(std::span(image).first(8)));
    EXPECT_FALSE(is_valid_bootloader(std::vector<std::uint8_t>(1024, 0)));
}

TEST(Bootloader, ImageLimits) {
    EXPECT_FALSE(make_bootloader_image({}));
    EXPECT_FALSE(make_bootloader_image(std::vector<std::uint8_t>(3, 0)));
    // 4080 code bytes plus the 16-byte header is exactly 4096. 4084 bytes is one word over.
    EXPECT_TRUE(make_bootloader_image(std::vector<std::uint8_t>(4080, 0)));
    EXPECT_FALSE(make_bootloader_image(std::vector<std::uint8_t>(4084, 0)));
}

}  // namespace
