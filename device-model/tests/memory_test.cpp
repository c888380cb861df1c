// Tile memory: host memory only where something other than zero was written,
// bounds on every access.
#include "harness.hpp"

namespace device_model::testing {
namespace {

// The pool's bookkeeping for each page, which bytes_in_use counts on top of the page itself, so
// one touched page costs MEMORY_PAGE_SIZE + REGION_BYTES.
constexpr std::size_t REGION_BYTES = sizeof(PagePool::Region);

TEST(TileMemory, UntouchedMemoryReadsZeroAndCostsNothing) {
    PagePool pool;
    TileMemory memory(pool);
    // The buffer starts as 0xAA, so a read that left it untouched would fail the all-zero count
    // below.
    std::vector<std::uint8_t> bytes(vyx_hw::TILE_MEMORY_SIZE, 0xAA);
    ASSERT_TRUE(memory.read(vyx_hw::TILE_MEMORY_BASE, bytes));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()));
    EXPECT_EQ(pool.bytes_in_use(), 0u);
    // This four-byte store ends on the window's last byte, and one non-zero word is enough to take
    // a page.
    ASSERT_TRUE(memory.store32(0xE7FFC, 1));
    EXPECT_EQ(pool.bytes_in_use(), MEMORY_PAGE_SIZE + REGION_BYTES);
}

// Zeros written where nothing was cost nothing; zeros written over data do
// overwrite it.
TEST(TileMemory, ZerosCostNothingUntilTheyOverwriteData) {
    PagePool pool;
    TileMemory memory(pool);
    // Zero bytes written over untouched memory, and the zero stores after them, must leave no page
    // taken.
    ASSERT_TRUE(memory.write(0x4C010, std::vector<std::uint8_t>(50000, 0)));
    ASSERT_TRUE(memory.store32(0x60000, 0));
    ASSERT_TRUE(memory.store16(0x60002, 0));
    EXPECT_EQ(memory.pages_in_use(), 0u);

    // The non-zero store takes a page. The zero store16 and the two-byte zero write then clear the
    // upper and lower halves, so the load gives 0 while the page stays counted.
    ASSERT_TRUE(memory.store32(0x60000, 0xDDCCBBAA));
    ASSERT_TRUE(memory.store16(0x60002, 0));
    ASSERT_TRUE(memory.write(0x60000, std::vector<std::uint8_t>(2, 0)));
    // The value starts non-zero, so a load that wrote nothing would not pass as 0.
    std::uint32_t value = 1;
    ASSERT_TRUE(memory.load32(0x60000, value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(memory.pages_in_use(), 1u);
}

TEST(TileMemory, WritesAcrossPagesReadBack) {
    PagePool pool;
    TileMemory memory(pool);
    std::vector<std::uint8_t> bytes(40000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Neighbouring bytes differ, so a shifted or misplaced byte shows in the comparison.
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    ASSERT_TRUE(memory.write(0x4FFF0, bytes));
    std::vector<std::uint8_t> back(bytes.size());
    ASSERT_TRUE(memory.read(0x4FFF0, back));
    EXPECT_EQ(back, bytes);
    // 40000 is 0x9C40, so the write covers 0x4FFF0 through 0x59C2F, and the expected count runs
    // from the page at 0x4FC00 to the one at 0x59C00 inclusive.
    EXPECT_EQ(memory.pages_in_use(), (0x59C00u - 0x4FC00u) / MEMORY_PAGE_SIZE + 1);
}

TEST(TileMemory, AccessesOutsideTheWindowFailAndTouchNothing) {
    PagePool pool;
    TileMemory memory(pool);
    const std::uint8_t two[2] = {1, 2};
    // Two bytes from 0xE7FFF cross the window's end, from 0x4BFFF start before it, and from
    // 0xFFFFFFFF wrap the address; from 0xE7FFE they fit exactly.
    EXPECT_FALSE(memory.write(0xE7FFF, two));
    EXPECT_FALSE(memory.write(0x4BFFF, two));
    EXPECT_FALSE(memory.write(0xFFFFFFFF, two));
    EXPECT_TRUE(memory.write(0xE7FFE, two));
    std::uint32_t value = 0;
    EXPECT_FALSE(memory.load32(0xE8000, value));
    EXPECT_FALSE(memory.load32(0x4BFFC, value));
    // These addresses lie inside the window but are not multiples of the access size, and the
    // accesses still fail.
    EXPECT_FALSE(memory.store32(0x4C002, 1));
    EXPECT_FALSE(memory.store16(0xFFFFFFFE, 1));
    EXPECT_FALSE(memory.store16(0x4C001, 1));
    // Only the successful write at 0xE7FFE took a page.
    EXPECT_EQ(memory.pages_in_use(), 1u);
}

TEST(TileMemory, ClearedPagesAreReusedZeroed) {
    PagePool pool;
    TileMemory memory(pool);
    ASSERT_TRUE(memory.write(0x4C000, std::vector<std::uint8_t>(MEMORY_PAGE_SIZE, 0xFF)));
    memory.clear();
    EXPECT_EQ(pool.bytes_in_use(), 0u);
    TileMemory other(pool);
    ASSERT_TRUE(other.store32(0x60000, 1));
    std::vector<std::uint8_t> page(MEMORY_PAGE_SIZE);
    ASSERT_TRUE(other.read(0x60000, page));
    // The first memory filled this page with 0xFF before clear. Every byte except the stored word
    // must read 0, so a reused page is handed out zeroed.
    EXPECT_EQ(std::count(page.begin() + 4, page.end(), 0), static_cast<std::ptrdiff_t>(page.size() - 4));
}

TEST(TileMemory, AFullDeviceLoadHoldsOnlyWhatWasWritten) {
    Host host(test_options(1472));
    // As the runtime's images are: a few hundred bytes of code, then the
    // runtime's data cleared to zero.
    std::vector<std::uint8_t> image(50896, 0);
    // Only the first 400 bytes are non-zero, which the expectation below holds to one page per
    // tile.
    std::fill_n(image.begin(), 400, 1);
    for (std::uint32_t t = 0; t < 1472; ++t) {
        ASSERT_TRUE(host.model->write_tile_memory(t, 0x4C010, image));
    }
    // One page per tile, not 624 KiB.
    EXPECT_EQ(host.model->tile_memory_bytes(), std::size_t{1472} * (MEMORY_PAGE_SIZE + REGION_BYTES));
}

}  // namespace
}  // namespace device_model::testing
