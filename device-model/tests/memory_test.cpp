// Tile memory: host memory only where touched, bounds on every access.
#include "harness.hpp"

namespace device_model::testing {
namespace {

TEST(TileMemory, UntouchedMemoryReadsZeroAndCostsNothing) {
    ChunkPool pool;
    TileMemory memory(pool);
    std::vector<std::uint8_t> bytes(vyx_hw::TILE_MEMORY_SIZE, 0xAA);
    ASSERT_TRUE(memory.read(vyx_hw::TILE_MEMORY_BASE, bytes));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()));
    EXPECT_EQ(pool.bytes_in_use(), 0u);
    ASSERT_TRUE(memory.store32(0xE7FFC, 1));
    EXPECT_EQ(pool.bytes_in_use(), MEMORY_CHUNK_SIZE);
}

TEST(TileMemory, WritesAcrossChunksReadBack) {
    ChunkPool pool;
    TileMemory memory(pool);
    std::vector<std::uint8_t> bytes(40000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13);
    }
    ASSERT_TRUE(memory.write(0x4FFF0, bytes));
    std::vector<std::uint8_t> back(bytes.size());
    ASSERT_TRUE(memory.read(0x4FFF0, back));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(memory.chunks_in_use(), 4u);
}

TEST(TileMemory, AccessesOutsideTheWindowFailAndTouchNothing) {
    ChunkPool pool;
    TileMemory memory(pool);
    const std::uint8_t two[2] = {1, 2};
    EXPECT_FALSE(memory.write(0xE7FFF, two));
    EXPECT_FALSE(memory.write(0x4BFFF, two));
    EXPECT_FALSE(memory.write(0xFFFFFFFF, two));
    EXPECT_TRUE(memory.write(0xE7FFE, two));
    std::uint32_t value = 0;
    EXPECT_FALSE(memory.load32(0xE8000, value));
    EXPECT_FALSE(memory.store16(0xFFFFFFFE, 1));
    EXPECT_EQ(memory.chunks_in_use(), 1u);
}

TEST(TileMemory, ClearedChunksAreReusedZeroed) {
    ChunkPool pool;
    TileMemory memory(pool);
    ASSERT_TRUE(memory.store32(0x4C000, 0xFFFFFFFF));
    memory.clear();
    EXPECT_EQ(pool.bytes_in_use(), 0u);
    TileMemory other(pool);
    ASSERT_TRUE(other.store32(0x60000, 1));
    std::vector<std::uint8_t> chunk(MEMORY_CHUNK_SIZE);
    ASSERT_TRUE(other.read(0x60000, chunk));
    EXPECT_EQ(std::count(chunk.begin() + 4, chunk.end(), 0), static_cast<std::ptrdiff_t>(chunk.size() - 4));
}

TEST(TileMemory, AFullDeviceLoadHoldsOnlyWhatWasWritten) {
    Host host(test_options(1472));
    for (std::uint32_t t = 0; t < 1472; ++t) {
        ASSERT_TRUE(host.model->write_tile_memory(t, 0x4C010, std::vector<std::uint8_t>(16692, 1)));
    }
    // Two chunks per tile, not 624 KiB.
    EXPECT_EQ(host.model->tile_memory_bytes(), std::size_t{1472} * 2 * MEMORY_CHUNK_SIZE);
}

}  // namespace
}  // namespace device_model::testing
