// Putting an application onto the device in two phases: the secondary
// bootloader is installed on every tile through the hardware autoloader, then
// every tile's memory image is streamed to it in batches of 64 tiles through
// one pinned host transport buffer, each batch handed over and acknowledged
// through the host sync mark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vyx_driver/device.hpp"
#include "vyx_package/application.hpp"

namespace vyx_driver {

class TransportBuffers;

// The frames of one tile image, back to back: each carries a 16-byte header
// (frame number, tile, last-frame flag, reserved), 992 image bytes (the last
// one zero-padded) and 16 bytes of 0xFF.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// Told after each acknowledged batch: batches done so far (1 to the count) and the count.
using LoadProgress = std::function<void(std::size_t batch, std::size_t batches)>;

// What a timed load saw of the host link: each handshake of the transport,
// in order, with the bytes its mark handed over and the time from raising the
// mark to seeing it acknowledged, on the node's clock. A timed load polls
// each acknowledgement back to back, so a time is good to one register
// access (the untimed load polls every 100 us).
struct Handshake {
    enum class Kind { Batch, ExecuteSentinel, InitialSync };
    Kind kind = Kind::Batch;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds time{0};
};
struct LoadTimings {
    std::vector<Handshake> handshakes;
};

// The file bytes of the bootloader's one load segment at 0x4C000, taken out
// of its ELF file as `Loader::create` takes them, without a device: `Elf`
// when the file does not parse, `Invalid` when it has no such segment, more
// than one, or one beyond the descriptor area.
Result<std::vector<std::uint8_t>> bootloader_segment(std::span<const std::uint8_t> bootloader_elf);

class Loader {
public:
    // Takes the bootloader's one load segment at vyx_hw::BOOTLOADER_ADDRESS out of its ELF file.
    static Result<Loader> create(Device& device, std::span<const std::uint8_t> bootloader_elf);
    // The bootloader from the file bytes of its load segment (at most 4096).
    static Result<Loader> from_segment(Device& device, std::span<const std::uint8_t> segment);

    // The segment bytes padded with zeros to a multiple of 1024.
    std::span<const std::uint8_t> bootloader() const { return bootloader_; }

    // Installs the bootloader on tiles 0 to tile_count − 1 (tile_count ≥ 1).
    Result<void> install_bootloader(std::size_t tile_count);
    // Installs the bootloader, transports every tile image and waits for the
    // application's initial synchronization, raised as `final_mark` (0: the
    // number of batches). `progress`, when set, hears of every batch;
    // `timings`, when set, gets the transport's handshakes. The transport
    // buffer comes from `buffers` when set, else is made for this load.
    Result<void> load(const vyx_package::Application& app, std::uint32_t final_mark,
                      const LoadProgress& progress = {}, LoadTimings* timings = nullptr,
                      TransportBuffers* buffers = nullptr);

private:
    Loader(Device& device, std::vector<std::uint8_t> bootloader)
        : bootloader_(std::move(bootloader)), device_(&device) {}

    std::vector<std::uint8_t> bootloader_;
    Device* device_;
};

}  // namespace vyx_driver
