// The configuration image: a captured list of register writes replayed after
// the device is reset. Layout, little-endian: the magic "VYXCFG1" and a NUL
// (8 bytes), a u32 record count, then that many (u32 offset, u32 value)
// records and nothing after them. One encoder and one parser; the parser
// reads the header first so that a caller can report the announced count
// before the records are checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyx_support/bytes.hpp"
#include "vyx_support/error.hpp"

namespace vyx_hw {

inline constexpr std::array<std::uint8_t, 8> CONFIG_IMAGE_MAGIC = {'V', 'Y', 'X', 'C', 'F', 'G', '1', 0};
inline constexpr std::size_t CONFIG_IMAGE_COUNT = 8;
inline constexpr std::size_t CONFIG_IMAGE_HEADER = 12;
inline constexpr std::size_t CONFIG_IMAGE_RECORD = 8;

struct ConfigWrite {
    std::uint32_t offset;
    std::uint32_t value;
    friend bool operator==(const ConfigWrite&, const ConfigWrite&) = default;
};

class ConfigImageError final : public vyx_support::Error {
public:
    enum class Kind {
        BadHeader,  // shorter than the header, or not the magic
        BadSize,    // not exactly the header and the announced records
    };
    explicit ConfigImageError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string message() const override {
        return kind_ == Kind::BadHeader ? "bad configuration image" : "bad configuration image size";
    }

private:
    Kind kind_;
};

inline std::vector<std::uint8_t> encode_config_image(std::span<const ConfigWrite> writes) {
    std::vector<std::uint8_t> image(CONFIG_IMAGE_MAGIC.begin(), CONFIG_IMAGE_MAGIC.end());
    image.reserve(CONFIG_IMAGE_HEADER + CONFIG_IMAGE_RECORD * writes.size());
    vyx_support::append_le32(image, static_cast<std::uint32_t>(writes.size()));
    for (const ConfigWrite& write : writes) {
        vyx_support::append_le32(image, write.offset);
        vyx_support::append_le32(image, write.value);
    }
    return image;
}

// The record count the header announces.
inline std::expected<std::uint32_t, ConfigImageError> parse_config_image_header(std::span<const std::uint8_t> image) {
    if (image.size() < CONFIG_IMAGE_HEADER ||
        std::memcmp(image.data(), CONFIG_IMAGE_MAGIC.data(), CONFIG_IMAGE_MAGIC.size()) != 0) {
        return std::unexpected(ConfigImageError(ConfigImageError::Kind::BadHeader));
    }
    return vyx_support::load_le32(image.data() + CONFIG_IMAGE_COUNT);
}

// The records of an image whose header announced `count` of them.
inline std::expected<std::vector<ConfigWrite>, ConfigImageError> parse_config_image_records(
    std::span<const std::uint8_t> image, std::uint32_t count) {
    // 8 × a u32 count cannot overflow 64 bits.
    if (image.size() != CONFIG_IMAGE_HEADER + CONFIG_IMAGE_RECORD * std::uint64_t{count}) {
        return std::unexpected(ConfigImageError(ConfigImageError::Kind::BadSize));
    }
    std::vector<ConfigWrite> writes;
    writes.reserve(count);
    for (const std::uint8_t* record = image.data() + CONFIG_IMAGE_HEADER; record != image.data() + image.size();
         record += CONFIG_IMAGE_RECORD) {
        writes.push_back({vyx_support::load_le32(record), vyx_support::load_le32(record + 4)});
    }
    return writes;
}

inline std::expected<std::vector<ConfigWrite>, ConfigImageError> parse_config_image(std::span<const std::uint8_t> image) {
    auto count = parse_config_image_header(image);
    if (!count) {
        return std::unexpected(count.error());
    }
    return parse_config_image_records(image, *count);
}

}  // namespace vyx_hw
