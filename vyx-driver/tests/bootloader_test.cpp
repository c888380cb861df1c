// Installing the secondary bootloader through the hardware autoloader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"

namespace vyx_driver {
namespace {

using testing::FakeNode;
using Access = FakeNode::Access;

class BootloaderTest : public testing::FakeDeviceTest {
protected:
    // Builds a Loader from a synthetic segment where byte i holds i*7+1 cut to eight bits, so
    // padding zeros stand apart from segment data; byte 999, for example, holds 6994 mod 256 = 82.
    // A failed from_segment is reported through EXPECT_TRUE.
    Loader loader_of(std::size_t size) {
        std::vector<std::uint8_t> segment(size);
        for (std::size_t i = 0; i < size; ++i) {
            segment[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        auto loader = Loader::from_segment(*device, segment);
        EXPECT_TRUE(loader.has_value());
        return std::move(*loader);
    }
};

TEST_F(BootloaderTest, SegmentIsPaddedToWholeKilobytesUpToTheDescriptorArea) {
    // Sizes round up to whole kilobytes: 1000 becomes 1024, while 1024 and 4096 stay as they are.
    // 4097 is the first size refused.
    EXPECT_EQ(loader_of(1000).bootloader().size(), 1024u);
    EXPECT_EQ(loader_of(1000).bootloader()[999], static_cast<std::uint8_t>(999 * 7 + 1));
    EXPECT_EQ(loader_of(1000).bootloader()[1000], 0);
    EXPECT_EQ(loader_of(1024).bootloader().size(), 1024u);
    EXPECT_EQ(loader_of(4096).bootloader().size(), 4096u);
    std::vector<std::uint8_t> too_big(4097);
    auto loader = Loader::from_segment(*device, too_big);
    ASSERT_FALSE(loader.has_value());
    EXPECT_EQ(loader.error().message(), "invalid device data: bootloader exceeds descriptor area");
}

TEST_F(BootloaderTest, WritesTheWordsThenRunsBothDescriptors) {
    Loader loader = loader_of(1000);
    // The fake autoloader finishes at once: busy reads as clear.
    node.on_load = [](std::uint32_t offset, std::uint32_t stored) {
        return offset == 0x2068 ? stored & ~0x100u : stored;
    };
    // The install first stores 0 to 0x2068. Each of the 256 little-endian words of the 1024-byte
    // image then goes to 0x2070, with a read of 0x2068 after every 32nd word, eight reads in all.
    std::vector<Access> expected = {{true, 0x2068, 0}};
    const auto bytes = loader.bootloader();
    for (std::size_t k = 0; k < 256; ++k) {
        expected.push_back({true, 0x2070,
                            static_cast<std::uint32_t>(bytes[4 * k] | bytes[4 * k + 1] << 8 | bytes[4 * k + 2] << 16 |
                                                       bytes[4 * k + 3] << 24)});
        if (k % 32 == 31) {
            expected.push_back({false, 0x2068, 0});
        }
    }
    // Two descriptor runs follow, each made of a descriptor store, a control store with 0x100 set,
    // and one poll that sees it clear. The second control word is (1472 - 1) * 512 | 0x100 | 0x3F
    // = 0xB7F3F. The low bits 0x400 and 1 of the descriptors follow the 1024-byte size.
    expected.push_back({true, 0x206C, 0x2000400});
    expected.push_back({true, 0x2068, 0x10013F});
    expected.push_back({false, 0x2068, 0x10013F & ~0x100u});
    expected.push_back({true, 0x206C, 0x209C001});
    expected.push_back({true, 0x2068, 0xB7F3F});
    expected.push_back({false, 0x2068, 0xB7F3F & ~0x100u});
    ASSERT_TRUE(loader.install_bootloader(1472).has_value());
    EXPECT_EQ(node.accesses, expected);
}

TEST_F(BootloaderTest, LargestBootloaderUsesFourGranules) {
    Loader loader = loader_of(4096);
    node.on_load = [](std::uint32_t offset, std::uint32_t stored) {
        return offset == 0x2068 ? stored & ~0x100u : stored;
    };
    ASSERT_TRUE(loader.install_bootloader(64).has_value());
    const auto stores = node.stores();
    // The count is one initial store, 1024 word stores for 4096 bytes, then four descriptor and
    // control stores. The descriptor low bits grow to 0x1000 and 4, and 64 tiles give 63 * 512.
    ASSERT_EQ(stores.size(), 1 + 1024 + 4u);
    EXPECT_EQ(stores[1025], (Access{true, 0x206C, 0x2001000}));
    EXPECT_EQ(stores[1026], (Access{true, 0x2068, 0x10013F}));
    EXPECT_EQ(stores[1027], (Access{true, 0x206C, 0x209C004}));
    EXPECT_EQ(stores[1028], (Access{true, 0x2068, 63 * 512 | 0x100 | 0x3F}));
}

TEST_F(BootloaderTest, BusyAutoloaderTimesOutAfterTwoSeconds) {
    Loader loader = loader_of(1024);
    // No on_load hook is set, so 0x100 stays set after the first control store and polling goes on
    // until the fake clock has passed two seconds.
    const auto start = node.clock;
    auto done = loader.install_bootloader(64);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "device timeout: hardware autoloader");
    EXPECT_GE(node.clock - start, std::chrono::seconds(2));
    // Ended in the first run: the copy descriptor was never written.
    EXPECT_EQ(node.stores().back(), (Access{true, 0x2068, 0x10013F}));
}

TEST_F(BootloaderTest, NoEncodingForAnEmptyBootloaderOrNoTiles) {
    // from_segment accepts an empty segment; only install_bootloader refuses it.
    auto empty = Loader::from_segment(*device, {});
    ASSERT_TRUE(empty.has_value());
    auto done = empty->install_bootloader(64);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "invalid device data: empty bootloader");
    auto none = loader_of(1024).install_bootloader(0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "invalid device data: bootloader tile count 0 out of range");
    // Both refusals come before any register access, and building the loaders touched no register
    // either.
    EXPECT_TRUE(node.accesses.empty());
}

}  // namespace
}  // namespace vyx_driver
