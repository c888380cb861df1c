// Tile memory as the loaders see it, and the transport buffer the secondary
// loader reads: a slot table of (frame offset, frame count) entries followed
// by every tile's frames back to back. Every field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyx_hw {

// ---- Tile memory -------------------------------------------------------------------
// Loadable tile memory: [TILE_MEMORY_BASE, TILE_MEMORY_END).
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
inline constexpr std::uint32_t TILE_MEMORY_END = 0xE8000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = TILE_MEMORY_END - TILE_MEMORY_BASE;
// Where the autoloader installs the secondary bootloader.
inline constexpr std::uint32_t BOOTLOADER_ADDRESS = TILE_MEMORY_BASE;
// Where every tile image begins: frame n carries the bytes at SECONDARY_LOADER_ADDRESS + FRAME_PAYLOAD·n.
inline constexpr std::uint32_t SECONDARY_LOADER_ADDRESS = 0x4C010;

// ---- Frames ---------------------------------------------------------------------------
inline constexpr std::size_t FRAME_SIZE = 1024;
inline constexpr std::size_t FRAME_NUMBER = 0;    // u32, from 0 within the tile
inline constexpr std::size_t FRAME_TILE = 4;      // u32, the physical tile
inline constexpr std::size_t FRAME_FLAGS = 8;     // u32, FRAME_FLAGS_LAST on the tile's last frame
inline constexpr std::size_t FRAME_RESERVED = 12; // u32, 0
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr std::size_t FRAME_PAYLOAD = 992;  // image bytes per frame
inline constexpr std::size_t FRAME_TRAILER = FRAME_HEADER_SIZE + FRAME_PAYLOAD;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;  // 0xFF in every byte
inline constexpr std::uint32_t FRAME_FLAGS_LAST = 0x08000000;
static_assert(FRAME_TRAILER + FRAME_TRAILER_SIZE == FRAME_SIZE);

// Most frames the secondary loader accepts per tile, and the first address
// past the most a tile image can reach.
inline constexpr std::size_t MAX_FRAMES = 643;
inline constexpr std::uint32_t MAX_IMAGE_END = SECONDARY_LOADER_ADDRESS + MAX_FRAMES * FRAME_PAYLOAD;
static_assert(MAX_IMAGE_END <= TILE_MEMORY_END);
// Shorter images are padded with zero bytes to this size.
inline constexpr std::size_t MIN_IMAGE_SIZE = 16692;

// ---- Transport buffer -------------------------------------------------------------------
inline constexpr std::size_t TILES_PER_BATCH = 64;
// Most tiles one load streams, whatever the device: 32 full batches.
inline constexpr std::size_t MAX_LOADER_TILES = 2048;
inline constexpr std::size_t BUFFER_SIZE = 0x2842000;
inline constexpr std::uint32_t BUFFER_INDEX = 0;
inline constexpr std::size_t SLOT_TABLE_SIZE = 4096;
inline constexpr std::size_t SLOT_SIZE = 8;
inline constexpr std::size_t SLOT_OFFSET = 0;  // u32, the first frame's offset from the buffer start
inline constexpr std::size_t SLOT_FRAMES = 4;  // u32, the number of frames
static_assert(TILES_PER_BATCH * SLOT_SIZE <= SLOT_TABLE_SIZE);
static_assert(SLOT_TABLE_SIZE + TILES_PER_BATCH * MAX_FRAMES * FRAME_SIZE <= BUFFER_SIZE);
// A buffer whose first word is this, and every byte 0xFF, is the execute sentinel.
inline constexpr std::uint32_t EXECUTE_SENTINEL_WORD = 0xFFFFFFFF;

}  // namespace vyx_hw
