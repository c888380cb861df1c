// The secondary bootloader's image header and the validity rule the device
// model applies to the bytes the autoloader installed at 0x4C000: header,
// length and CRC-32 must agree, and the padding after the image must be zero,
// so a transfer that lost or changed any byte is caught.
#include <algorithm>

#include <zlib.h>

#include "tile_isa.hpp"
#include "vyx_support/bytes.hpp"

namespace tile_isa {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // zlib's crc32 takes a 32-bit length; bootloader images are at most 4 KiB.
    return static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

std::expected<std::vector<std::uint8_t>, vyx_support::MessageError> make_bootloader_image(
    std::span<const std::uint8_t> code) {
    if (code.empty() || code.size() % 4 != 0) {
        return std::unexpected(vyx_support::MessageError("bootloader code is not whole instruction words"));
    }
    if (code.size() > bootloader_max_bytes - bootloader_header_bytes) {
        return std::unexpected(vyx_support::MessageError("bootloader image exceeds 4096 bytes"));
    }
    std::vector<std::uint8_t> image;
    image.reserve(bootloader_header_bytes + code.size());
    vyx_support::append_le32(image, bootloader_magic);
    vyx_support::append_le32(image, bootloader_version);
    vyx_support::append_le32(image, static_cast<std::uint32_t>(bootloader_header_bytes + code.size()));
    vyx_support::append_le32(image, crc32(code));
    image.insert(image.end(), code.begin(), code.end());
    return image;
}

bool is_valid_bootloader(std::span<const std::uint8_t> installed_bytes) {
    if (installed_bytes.size() < bootloader_header_bytes || installed_bytes.size() > bootloader_max_bytes) {
        return false;
    }
    const std::uint8_t* header = installed_bytes.data();
    const std::uint32_t length = vyx_support::load_le32(header + 8);
    if (vyx_support::load_le32(header) != bootloader_magic || vyx_support::load_le32(header + 4) != bootloader_version ||
        length <= bootloader_header_bytes || length % 4 != 0 || length > installed_bytes.size()) {
        return false;
    }
    auto code = installed_bytes.subspan(bootloader_header_bytes, length - bootloader_header_bytes);
    auto padding = installed_bytes.subspan(length);
    return crc32(code) == vyx_support::load_le32(header + 12) &&
           std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; });
}

}  // namespace tile_isa
