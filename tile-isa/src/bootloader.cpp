// The secondary bootloader's image header and the validity rule the device
// model applies to the bytes the autoloader installed at 0x4C000: header,
// length and CRC-32 must agree, and the padding after the image must be zero,
// so a transfer that lost or changed any byte is caught.
#include <algorithm>

#include "tile_isa.hpp"

namespace tile_isa {
namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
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
    append_u32(image, bootloader_magic);
    append_u32(image, bootloader_version);
    append_u32(image, static_cast<std::uint32_t>(bootloader_header_bytes + code.size()));
    append_u32(image, crc32(code));
    image.insert(image.end(), code.begin(), code.end());
    return image;
}

bool is_valid_bootloader(std::span<const std::uint8_t> installed_bytes) {
    if (installed_bytes.size() < bootloader_header_bytes || installed_bytes.size() > bootloader_max_bytes) {
        return false;
    }
    std::uint32_t length = read_u32(installed_bytes, 8);
    if (read_u32(installed_bytes, 0) != bootloader_magic || read_u32(installed_bytes, 4) != bootloader_version ||
        length <= bootloader_header_bytes || length % 4 != 0 || length > installed_bytes.size()) {
        return false;
    }
    auto code = installed_bytes.subspan(bootloader_header_bytes, length - bootloader_header_bytes);
    auto padding = installed_bytes.subspan(length);
    return crc32(code) == read_u32(installed_bytes, 12) &&
           std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; });
}

}  // namespace tile_isa
