// The contract's numbers as the device documents them.
#include <gtest/gtest.h>

#include "vyx_hw.hpp"

namespace vyx_hw {
namespace {

TEST(Layout, IndexedRegisters) {
    // Indices 0 to 7 and 8 to 15 sit in two separate banks, each stepping 0x400 per index: 0x5404
    // + 7·0x400 = 0x7004.
    EXPECT_EQ(xb::address(0), 0x5404u);
    EXPECT_EQ(xb::address(7), 0x7004u);
    EXPECT_EQ(xb::address(8), 0x1B804u);
    EXPECT_EQ(xb::address(15), 0x1D404u);
    EXPECT_EQ(xb::control(0), 0x2u);
    EXPECT_EQ(xb::control(xb::PARKED_REQUEST), 0x7FFFFFAu);
    // Each tile's debug registers take a 0x40-byte block from 0x30000, with TDI status 0x20 into
    // the block.
    EXPECT_EQ(tile_debug_register(0, TILE_DEBUG_TDI_STATUS), 0x30020u);
    EXPECT_EQ(tile_debug_register(1471, TILE_DEBUG_CONTEXT_STATES), 0x30000u + 0x40u * 1471);
}

TEST(Layout, AutoloaderWords) {
    // A 1024-byte bootloader installed on 1472 tiles.
    const std::uint32_t last_word = autoloader_last_word(256);
    EXPECT_EQ(last_word, 63u);
    EXPECT_EQ(autoloader_store_descriptor(1), 0x2000400u);
    EXPECT_EQ(autoloader_store_control(last_word), 0x10013Fu);
    EXPECT_EQ(autoloader_copy_descriptor(1), 0x209C001u);
    EXPECT_EQ(autoloader_copy_control(1471, last_word), 0xB7F3Fu);
}

TEST(Layout, Transport) {
    // 0x4C010 + 643·992 = 0xE7BB0, which stays below TILE_MEMORY_END.
    EXPECT_EQ(MAX_IMAGE_END, 0xE7BB0u);
    EXPECT_EQ(BUFFER_SIZE, 42213376u);
    // The trailer begins after the 16-byte header and the 992 payload bytes.
    EXPECT_EQ(FRAME_TRAILER, 1008u);
}

}  // namespace
}  // namespace vyx_hw
