// Putting an application onto the device in two phases: the secondary
// bootloader is installed on every tile through the hardware autoloader, then
// every tile's memory image is streamed to it in batches of 64 tiles through
// one pinned host transport buffer, each batch handed over and acknowledged
// through the host sync mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vyx_driver/device.hpp"
#include "vyx_package/application.hpp"

namespace vyx_driver {

namespace transport {

inline constexpr std::size_t TILES_PER_BATCH = 64;
inline constexpr std::size_t MAX_TILES = 2048;
inline constexpr std::size_t BUFFER_SIZE = 0x2842000;
inline constexpr std::uint32_t BUFFER_INDEX = 0;
inline constexpr std::size_t SLOT_TABLE_SIZE = 4096;
inline constexpr std::size_t SLOT_SIZE = 8;
inline constexpr std::uint32_t SECONDARY_LOADER_ADDRESS = 0x4C010;
inline constexpr std::size_t MIN_IMAGE_SIZE = 16692;
inline constexpr std::size_t FRAME_SIZE = 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr std::size_t FRAME_PAYLOAD = 992;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;
inline constexpr std::uint32_t FRAME_LAST = 0x08000000;
inline constexpr std::size_t MAX_FRAMES = 643;
// First address past the most a tile image can reach: 0x4C010 + 643 × 992.
inline constexpr std::uint32_t MAX_IMAGE_END = SECONDARY_LOADER_ADDRESS + MAX_FRAMES * FRAME_PAYLOAD;

}  // namespace transport

// The frames of one tile image, back to back: each carries a 16-byte header
// (frame number, tile, last-frame flag, reserved), 992 image bytes (the last
// one zero-padded) and 16 bytes of 0xFF.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

class Loader {
public:
    // Takes the bootloader's one load segment at 0x4C000 out of its ELF file.
    static Result<Loader> create(Device& device, std::span<const std::uint8_t> bootloader_elf);
    // The bootloader from the file bytes of its load segment (at most 4096).
    static Result<Loader> from_segment(Device& device, std::span<const std::uint8_t> segment);

    // The segment bytes padded with zeros to a multiple of 1024.
    std::span<const std::uint8_t> bootloader() const { return bootloader_; }

    // Installs the bootloader on tiles 0 to tile_count − 1 (tile_count ≥ 1).
    Result<void> install_bootloader(std::size_t tile_count);
    // Installs the bootloader, transports every tile image and waits for the
    // application's initial synchronization, raised as `final_mark` (0: the
    // number of batches).
    Result<void> load(const vyx_package::Application& app, std::uint32_t final_mark);

private:
    Loader(Device& device, std::vector<std::uint8_t> bootloader)
        : bootloader_(std::move(bootloader)), device_(&device) {}

    std::vector<std::uint8_t> bootloader_;
    Device* device_;
};

}  // namespace vyx_driver
