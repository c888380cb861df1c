// The configuration image's encoder and parser against each other and
// against hand-written bytes.
#include <gtest/gtest.h>

#include "vyx_hw.hpp"

namespace vyx_hw {
namespace {

// The expected bytes are a twelve-byte header, the magic "VYXCFG1" with a zero byte and then the
// record count 2 as a little-endian u32, followed by one eight-byte record per write (offset, then
// value, each little-endian u32), so 0x302C appears as 2C 30 00 00.
TEST(ConfigImage, EncodesTheDocumentedBytes) {
    const std::vector<ConfigWrite> writes = {{0x1000, 1}, {0x302C, 0xABCD}};
    const std::vector<std::uint8_t> expected = {'V', 'Y', 'X', 'C', 'F', 'G', '1', 0, 2, 0, 0, 0,
                                                0x00, 0x10, 0, 0, 1, 0, 0, 0,
                                                0x2C, 0x30, 0, 0, 0xCD, 0xAB, 0, 0};
    EXPECT_EQ(encode_config_image(writes), expected);
    EXPECT_EQ(parse_config_image(expected).value(), writes);
    // An empty write list has to survive a full round trip as a header-only image with count 0.
    EXPECT_TRUE(parse_config_image(encode_config_image({})).value().empty());
}

TEST(ConfigImage, RejectsBadHeadersAndSizes) {
    // One write gives a 20-byte image: 12 header bytes plus one 8-byte record.
    std::vector<std::uint8_t> image = encode_config_image(std::vector<ConfigWrite>{{4, 5}});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    std::vector<std::uint8_t> wrong_magic = image;
    // Byte 6 is the magic's '1', so this header no longer matches.
    wrong_magic[6] = '2';
    std::vector<std::uint8_t> extra = image;
    extra.push_back(0);
    const std::vector<Case> cases = {
        {"short", {image.begin(), image.begin() + 11}, "bad configuration image"},
        {"magic", wrong_magic, "bad configuration image"},
        {"missing record bytes", {image.begin(), image.end() - 1}, "bad configuration image size"},
        {"trailing byte", extra, "bad configuration image size"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_config_image(c.bytes);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    }
    // The header parser still returns the record count 1 from the same valid image.
    EXPECT_EQ(parse_config_image_header(image).value(), 1u);
}

}  // namespace
}  // namespace vyx_hw
