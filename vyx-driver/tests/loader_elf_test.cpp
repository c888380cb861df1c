// Taking the bootloader's load segment out of its ELF file.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "elf_builder.hpp"

namespace vyx_driver {
namespace {

using vyx_elf::fixtures::SegmentDescription;
using vyx_elf::fixtures::build_executable;

class LoaderElfTest : public testing::FakeDeviceTest {};

// Byte i is seed + i truncated to 8 bits, e.g. size 3 with seed 254 gives 254, 255, 0. Segments
// made with different seeds therefore differ.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    return bytes;
}

// Only the last of the four segments is taken. The first loads at 0x10000, the second is PT_NOTE,
// and the third carries no bytes and no memory.
TEST_F(LoaderElfTest, TakesTheOneLoadSegmentAtTheBootloaderAddress) {
    const auto segment = bytes_of(1000, 3);
    auto elf = build_executable({SegmentDescription{.vaddr = 0x10000, .data = bytes_of(64, 9)},
                          SegmentDescription{.type = 4, .vaddr = 0x4C000, .data = bytes_of(8, 1)},  // PT_NOTE
                          SegmentDescription{.vaddr = 0x4C000, .data = {}, .memsz = 0},
                          SegmentDescription{.vaddr = 0x4C000, .data = segment}});
    auto loader = Loader::create(*device, elf);
    ASSERT_TRUE(loader.has_value()) << loader.error().message();
    // The 1000 segment bytes are padded with zeros to 1024.
    ASSERT_EQ(loader->bootloader().size(), 1024u);
    EXPECT_TRUE(std::equal(segment.begin(), segment.end(), loader->bootloader().begin()));
    EXPECT_TRUE(std::all_of(loader->bootloader().begin() + 1000, loader->bootloader().end(),
                            [](std::uint8_t b) { return b == 0; }));
    // Creating a loader touches no register.
    EXPECT_TRUE(node.accesses.empty());
}

// The size limit is exactly 4096 bytes: the 4097-byte case fails, and the 4096-byte segment below
// is kept at that size.
TEST_F(LoaderElfTest, RejectsWhatCannotBeInstalled) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elf;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no segment", build_executable({SegmentDescription{.vaddr = 0x50000, .data = bytes_of(16, 0)}}),
         "invalid device data: missing bootloader segment"},
        {"only empty memory", build_executable({SegmentDescription{.vaddr = 0x4C000, .data = {}, .memsz = 0}}),
         "invalid device data: missing bootloader segment"},
        {"two segments",
         build_executable({SegmentDescription{.vaddr = 0x4C000, .data = bytes_of(16, 0)},
                    SegmentDescription{.vaddr = 0x4C000, .data = bytes_of(16, 1)}}),
         "invalid device data: multiple bootloader load segments"},
        {"too large", build_executable({SegmentDescription{.vaddr = 0x4C000, .data = bytes_of(4097, 0)}}),
         "invalid device data: bootloader exceeds descriptor area"},
    };
    for (const Case& c : cases) {
        auto loader = Loader::create(*device, c.elf);
        ASSERT_FALSE(loader.has_value()) << c.name;
        EXPECT_EQ(loader.error().message(), c.message) << c.name;
    }
    auto largest = Loader::create(*device, build_executable({SegmentDescription{.vaddr = 0x4C000, .data = bytes_of(4096, 0)}}));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->bootloader().size(), 4096u);
}

// These seven bytes are no ELF file. The error is of the Elf kind, and its message is the reader's
// own message behind the "ELF error: " prefix.
TEST_F(LoaderElfTest, ReaderFailuresAreElfErrors) {
    auto garbage = Loader::create(*device, std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'e', 'l', 'f'});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().is<DriverError::Elf>());
    EXPECT_TRUE(garbage.error().message().starts_with("ELF error: ")) << garbage.error().message();
    ASSERT_NE(garbage.error().cause(), nullptr);
    EXPECT_EQ("ELF error: " + garbage.error().cause()->message(), garbage.error().message());

    // The segment's bytes lie beyond the end of the file.
    auto elf = build_executable({SegmentDescription{.vaddr = 0x4C000, .data = bytes_of(64, 0)}});
    // The 52-byte ELF32 header is followed by the first program header, whose p_offset sits at
    // byte 4. Cutting the file 32 bytes past that offset leaves half of the 64-byte segment
    // outside the file.
    const std::uint32_t first_segment_offset = vyx_elf::fixtures::get_u32(elf, sizeof(Elf32_Ehdr) + 4);
    elf.resize(first_segment_offset + 32);
    auto truncated = Loader::create(*device, elf);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(truncated.error().is<DriverError::Elf>());
}

}  // namespace
}  // namespace vyx_driver
