// The secondary bootloader: taken out of the SDK's ELF file and installed on
// every tile by the hardware autoloader. The words go through the data port;
// a first descriptor run stores them, a second one copies them to the tiles.
#include <optional>

#include <fmt/format.h>

#include "vyx_driver/loader.hpp"
#include "vyx_driver/registers.hpp"
#include "vyx_elf.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/bytes.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr std::uint32_t BOOTLOADER_ADDRESS = 0x4C000;
constexpr std::size_t DESCRIPTOR_AREA = 4096;
constexpr std::size_t BOOTLOADER_GRANULE = 1024;
constexpr auto AUTOLOADER_TIMEOUT = std::chrono::seconds(2);
// Every 32 data words a read of the control register drains the port.
constexpr std::size_t WORDS_PER_DRAIN = 32;
constexpr std::uint32_t STORE_DESCRIPTOR = 0x2000000;
constexpr std::uint32_t STORE_CONTROL = 0x100100;
constexpr std::uint32_t COPY_DESCRIPTOR = 0x209C000;
constexpr std::uint32_t COPY_CONTROL = 0x100;
constexpr std::uint32_t TILE_STRIDE = 512;
constexpr std::uint32_t PT_LOAD_TYPE = 1;

}  // namespace

Result<Loader> Loader::create(Device& device, std::span<const std::uint8_t> bootloader_elf) {
    auto headers = vyx_elf::read_program_headers(bootloader_elf);
    if (!headers) {
        return std::unexpected(DriverError(std::move(headers.error())));
    }
    std::optional<vyx_elf::Bytes> taken;
    for (const vyx_elf::ProgramHeader& header : *headers) {
        if (header.type != PT_LOAD_TYPE || header.vaddr != BOOTLOADER_ADDRESS || header.memsz == 0) {
            continue;
        }
        if (taken) {
            return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
        }
        auto bytes = vyx_elf::read_segment(bootloader_elf, header);
        if (!bytes) {
            return std::unexpected(DriverError(std::move(bytes.error())));
        }
        taken = std::move(*bytes);
    }
    if (!taken) {
        return std::unexpected(DriverError::invalid("missing bootloader segment"));
    }
    return from_segment(device, *taken);
}

Result<Loader> Loader::from_segment(Device& device, std::span<const std::uint8_t> segment) {
    if (segment.size() > DESCRIPTOR_AREA) {
        return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
    }
    std::vector<std::uint8_t> bootloader(segment.begin(), segment.end());
    bootloader.resize((segment.size() + BOOTLOADER_GRANULE - 1) / BOOTLOADER_GRANULE * BOOTLOADER_GRANULE, 0);
    return Loader(device, std::move(bootloader));
}

Result<void> Loader::install_bootloader(std::size_t tile_count) {
    const std::size_t length = bootloader_.size();
    VYX_LOG(Level::Debug, "vyx_driver", "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", length});
    // Neither an empty bootloader nor a tile count of 0, or one whose last tile
    // does not fit the control word, has an encoding.
    if (length == 0) {
        return std::unexpected(DriverError::invalid("empty bootloader"));
    }
    if (tile_count == 0 || tile_count > (0xFFFFFFFF >> 9) + 1) {
        return std::unexpected(DriverError::invalid(fmt::format("bootloader tile count {} out of range", tile_count)));
    }
    Device& device = *device_;
    if (auto done = device.write_config(AUTOLOADER_CONTROL, 0); !done) {
        return done;
    }
    for (std::size_t k = 0; k < length / 4; ++k) {
        const std::uint32_t value = vyx_support::load_le32(bootloader_.data() + 4 * k);
        if (auto done = device.write_config(AUTOLOADER_DATA, value); !done) {
            return done;
        }
        if (k % WORDS_PER_DRAIN == WORDS_PER_DRAIN - 1) {
            if (auto drained = device.read_config(AUTOLOADER_CONTROL); !drained) {
                return std::unexpected(std::move(drained.error()));
            }
        }
    }
    const auto last_word = static_cast<std::uint32_t>((length / 4 - 1) & 0x3F);
    const auto granules = static_cast<std::uint32_t>(length / BOOTLOADER_GRANULE);
    if (auto done = device.write_config(AUTOLOADER_DESCRIPTOR, granules * 1024 | STORE_DESCRIPTOR); !done) {
        return done;
    }
    if (auto done = device.write_config(AUTOLOADER_CONTROL, last_word | STORE_CONTROL); !done) {
        return done;
    }
    if (auto done = device.wait_autoloader(AUTOLOADER_TIMEOUT); !done) {
        return done;
    }
    if (auto done = device.write_config(AUTOLOADER_DESCRIPTOR, granules | COPY_DESCRIPTOR); !done) {
        return done;
    }
    const auto last_tile = static_cast<std::uint32_t>(tile_count - 1);
    if (auto done = device.write_config(AUTOLOADER_CONTROL, last_tile * TILE_STRIDE | COPY_CONTROL | last_word);
        !done) {
        return done;
    }
    return device.wait_autoloader(AUTOLOADER_TIMEOUT);
}

}  // namespace vyx_driver
