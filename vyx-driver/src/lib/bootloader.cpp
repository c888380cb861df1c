// The secondary bootloader: taken out of the SDK's ELF file and installed on
// every tile by the hardware autoloader. The words go through the data port;
// a first descriptor run stores them, a second one copies them to the tiles.
#include <optional>

#include <fmt/format.h>

#include "vyx_driver/loader.hpp"
#include "vyx_elf.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr auto AUTOLOADER_TIMEOUT = std::chrono::seconds(2);
constexpr std::uint32_t PT_LOAD_TYPE = 1;

}  // namespace

// Only a PT_LOAD segment at the bootloader address with nonzero memsz counts, so segments of other
// types, at other addresses, or with no memory size are skipped and never count as a second match.
// The size limit is checked on the file bytes that read_segment returns.
Result<std::vector<std::uint8_t>> bootloader_segment(std::span<const std::uint8_t> bootloader_elf) {
    VYX_ASSIGN_OR_RETURN(auto headers, vyx_elf::read_program_headers(bootloader_elf));
    std::optional<vyx_elf::Bytes> taken;
    for (const vyx_elf::ProgramHeader& header : headers) {
        if (header.type != PT_LOAD_TYPE || header.vaddr != vyx_hw::BOOTLOADER_ADDRESS || header.memsz == 0) {
            continue;
        }
        if (taken) {
            return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
        }
        VYX_ASSIGN_OR_RETURN(auto bytes, vyx_elf::read_segment(bootloader_elf, header));
        taken = std::move(bytes);
    }
    if (!taken) {
        return std::unexpected(DriverError::invalid("missing bootloader segment"));
    }
    if (taken->size() > vyx_hw::AUTOLOADER_MAX_BYTES) {
        return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
    }
    return std::move(*taken);
}

Result<Loader> Loader::create(Device& device, std::span<const std::uint8_t> bootloader_elf) {
    VYX_ASSIGN_OR_RETURN(const auto segment, bootloader_segment(bootloader_elf));
    return from_segment(device, segment);
}

// Both create and callers that already hold segment bytes arrive here, so the size limit is
// checked again before padding.
Result<Loader> Loader::from_segment(Device& device, std::span<const std::uint8_t> segment) {
    if (segment.size() > vyx_hw::AUTOLOADER_MAX_BYTES) {
        return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
    }
    std::vector<std::uint8_t> bootloader(segment.begin(), segment.end());
    // Rounds up to a whole granule with zeros: a 3000-byte segment becomes (3000 + 1023) / 1024 *
    // 1024 = 3072 bytes, which is 768 words and 3 granules.
    bootloader.resize((segment.size() + vyx_hw::AUTOLOADER_GRANULE - 1) / vyx_hw::AUTOLOADER_GRANULE * vyx_hw::AUTOLOADER_GRANULE, 0);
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
    // The last tile index, tile_count − 1, is shifted into the control word, so the largest count
    // accepted is (0xFFFFFFFF >> shift) + 1.
    if (tile_count == 0 || tile_count > (0xFFFFFFFF >> vyx_hw::AUTOLOADER_CONTROL_TILE_SHIFT) + 1) {
        return std::unexpected(DriverError::invalid(fmt::format("bootloader tile count {} out of range", tile_count)));
    }
    Device& device = *device_;
    // The control register is zeroed before any word goes to the data port; the words then follow
    // in order, each read little-endian from the padded image.
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_CONTROL, 0));
    for (std::size_t k = 0; k < length / 4; ++k) {
        const std::uint32_t value = vyx_support::load_le32(bootloader_.data() + 4 * k);
        VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_DATA, value));
        // After each full group of AUTOLOADER_WORDS_PER_DRAIN words the control register is read
        // and the value discarded; only a failed read stops the install.
        if (k % vyx_hw::AUTOLOADER_WORDS_PER_DRAIN == vyx_hw::AUTOLOADER_WORDS_PER_DRAIN - 1) {
            VYX_RETURN_IF_ERROR(device.read_config(vyx_hw::AUTOLOADER_CONTROL));
        }
    }
    const std::uint32_t last_word = vyx_hw::autoloader_last_word(length / 4);
    const auto granules = static_cast<std::uint32_t>(length / vyx_hw::AUTOLOADER_GRANULE);
    // The store run must finish before the copy descriptor is written, because the copy run sends
    // the stored words to the tiles; each run waits at most two seconds.
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_DESCRIPTOR, vyx_hw::autoloader_store_descriptor(granules)));
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_CONTROL, vyx_hw::autoloader_store_control(last_word)));
    VYX_RETURN_IF_ERROR(device.wait_autoloader(AUTOLOADER_TIMEOUT));
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_DESCRIPTOR, vyx_hw::autoloader_copy_descriptor(granules)));
    const auto last_tile = static_cast<std::uint32_t>(tile_count - 1);
    // With tile_count 1, last_tile is 0, so the copy covers tile 0 only.
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::AUTOLOADER_CONTROL, vyx_hw::autoloader_copy_control(last_tile, last_word)));
    return device.wait_autoloader(AUTOLOADER_TIMEOUT);
}

}  // namespace vyx_driver
