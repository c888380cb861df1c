// Relocation encoding, alignment and the image accessors.
// Relocation is three layers: the value checks of each type (made before the
// image is touched), the field it writes, and a single bounds-tested write.
#include "vyx_elf/relocate.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <optional>

#include <fmt/format.h>

#include "vyx_support/bytes.hpp"
#include "vyx_support/try.hpp"

namespace vyx_elf {

namespace {

// Builds the error for a value that does not fit the relocation's field. Some callers pass the
// scaled value rather than the input, so the hex in the message can be the field value that
// overflowed.
ElfError invalid(std::uint32_t relocation, std::uint64_t value) {
    return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, value));
}

// The little-endian bytes of `value`.
template <std::unsigned_integral T>
std::array<std::uint8_t, sizeof(T)> little_endian(T value) {
    // Zero-initialised, then filled by store_le with sizeof(T) bytes, lowest byte first.
    std::array<std::uint8_t, sizeof(T)> bytes{};
    vyx_support::store_le<T>(bytes.data(), value);
    return bytes;
}

// The cast keeps only the low 16 bits, so every caller checks the range first.
std::expected<void, ElfError> write_u16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value) {
    return write(image, offset, little_endian(static_cast<std::uint16_t>(value)));
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
std::expected<void, ElfError> insert(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t mask,
                                     std::uint32_t field) {
    // Reads, masks and rewrites one 32-bit little-endian word. A failed read returns before the
    // write, so an out-of-range offset changes nothing. For example, with word 0xABC12345, mask
    // 0xFFFFF and field 0x67, the result is 0xABC00067.
    VYX_ASSIGN_OR_RETURN(const std::uint32_t word, read_u32(image, offset));
    return write(image, offset, little_endian((word & ~mask) | (field & mask)));
}

// The 16-bit family: the value, or its distance from the base, scaled down.
std::expected<void, ElfError> scaled_u16(std::span<std::uint8_t> image, std::uint64_t offset,
                                         std::uint32_t relocation, std::uint64_t value, std::uint64_t scale) {
    // Rejects a value that is not a multiple of the scale. For example, 12 with scale 8 fails here
    // and reports 12, while 0x80000 with scale 8 passes but gives 0x10000, which fails the next
    // check and reports 0x10000.
    if (value % scale != 0) {
        return std::unexpected(invalid(relocation, value));
    }
    if (value / scale > 0xFFFF) {
        return std::unexpected(invalid(relocation, value / scale));
    }
    return write_u16(image, offset, value / scale);
}

}  // namespace

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
    // Every case checks its value before it writes anything, so a rejected relocation leaves the
    // image as it was.
    switch (relocation) {
    case R_VYX_NONE:
        return {};
    case R_VYX_8:
        // The one type whose bounds failure reads as an unrepresentable value.
        if (value > 0xFF || offset >= image.size()) {
            return std::unexpected(invalid(relocation, value));
        }
        image[offset] = static_cast<std::uint8_t>(value);
        return {};
    case R_VYX_16:
        return scaled_u16(image, offset, relocation, value, 1);
    case R_VYX_IMM20:
        // The value must fit in 20 bits and goes into the word's low 20 bits. The top 12 bits of
        // the word are kept.
        if (value >= 0x100000) {
            return std::unexpected(invalid(relocation, value));
        }
        return insert(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case R_VYX_32:
        if (value > 0xFFFFFFFF) {
            return std::unexpected(invalid(relocation, value));
        }
        return write(image, offset, little_endian(static_cast<std::uint32_t>(value)));
    case R_VYX_64:
        // A 64-bit value always fits, so only the bounds test in write can fail.
        return write(image, offset, little_endian(value));
    case R_VYX_BASE16_S4:
        // The field holds the distance above image_base, counted in 4-byte units. For example,
        // with base 0x1000, the value 0x1010 stores 4, and the largest accepted value is the base
        // plus 0x3FFFC.
        if (value < image_base) {
            return std::unexpected(invalid(relocation, value));
        }
        return scaled_u16(image, offset, relocation, value - image_base, 4);
    case R_VYX_TARGET18:
    case R_VYX_TARGET19: {
        // The limits are 2^18 and 2^19 words, so the mask limit-1 is 0x3FFFF or 0x7FFFF. A value
        // of 0x100 stores 0x40 in the low bits.
        const std::uint64_t limit = relocation == R_VYX_TARGET18 ? 0x40000 : 0x80000;
        if (value % 4 != 0) {
            return std::unexpected(invalid(relocation, value));
        }
        if (value / 4 >= limit) {
            return std::unexpected(invalid(relocation, value / 4));
        }
        return insert(image, offset, static_cast<std::uint32_t>(limit - 1), static_cast<std::uint32_t>(value / 4));
    }
    case R_VYX_BASE_SPLIT16: {
        if (value % 4 != 0 || value < image_base) {
            return std::unexpected(invalid(relocation, value));
        }
        const std::uint64_t w = (value - image_base) / 4;
        if (w > 0xFFFF) {
            return std::unexpected(invalid(relocation, w));
        }
        // Bits 12-15 of w move up to bits 16-19, and bits 0-11 stay where they are. The mask
        // 0x000F0FFF keeps the word's bits 12-15. For example, w 0xABCD gives the field 0xA0BCD.
        const auto field = static_cast<std::uint32_t>(((w & 0xF000) << 4) | (w & 0x0FFF));
        return insert(image, offset, 0x000F0FFF, field);
    }
    case R_VYX_16_S8:
        return scaled_u16(image, offset, relocation, value, 8);
    case R_VYX_16_S16:
        return scaled_u16(image, offset, relocation, value, 16);
    case R_VYX_16_S32:
        return scaled_u16(image, offset, relocation, value, 32);
    case R_VYX_IMM21:
        if (value >= 0x200000) {
            return std::unexpected(invalid(relocation, value));
        }
        return insert(image, offset, 0x1FFFFF, static_cast<std::uint32_t>(value));
    default:
        // An unknown type fails without touching the image.
        return std::unexpected(ElfError::link(fmt::format("unknown Quorvane relocation {}", relocation)));
    }
}

std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
    // Zero is rejected on its own because 0 & (0-1) is 0. Any other value with more than one bit
    // set leaves a nonzero result after its lowest bit is cleared.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return std::unexpected(ElfError::link("non-power-of-two section alignment"));
    }
    // Guards value + alignment - 1 against wrapping. For example, 13 aligned to 8 gives 20 & ~7,
    // which is 16.
    if (value > UINT64_MAX - (alignment - 1)) {
        return std::unexpected(ElfError::link("alignment overflow"));
    }
    return (value + alignment - 1) & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment) {
    // Aligns in 64 bits and then requires that the result fits in 32. For example, 0xFFFFFFF9
    // aligned to 16 becomes 0x100000000 and is rejected.
    VYX_ASSIGN_OR_RETURN(const std::uint64_t aligned, align(address, alignment));
    if (aligned > 0xFFFFFFFF) {
        return std::unexpected(ElfError::link("aligned address overflow"));
    }
    return static_cast<std::uint32_t>(aligned);
}

std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::uint64_t object_index, std::uint64_t section_index) {
    // A linear search in which the first matching entry wins. An object and section pair that is
    // absent from the list is reported as discarded.
    for (const PlacedSection& placed : placements) {
        if (placed.object_index == object_index && placed.section_index == section_index) {
            return placed;
        }
    }
    return std::unexpected(ElfError::link("symbol refers to discarded section"));
}

namespace {

bool inside(std::size_t image_size, std::uint64_t offset, std::uint64_t length) {
    // The offset is tested first so that image_size - offset cannot underflow. Comparing the
    // length with the space that remains avoids offset + length wrapping. For example, size 10,
    // offset 8 and length 4 fails because 4 > 2.
    return offset <= image_size && length <= image_size - offset;
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset) {
    const std::optional<std::uint32_t> value = vyx_support::read_le32(image, offset);
    // If read_le32 yields no value, this reports the same error text that write uses for an
    // out-of-bounds access.
    if (!value) {
        return std::unexpected(ElfError::link("relocation outside section"));
    }
    return *value;
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
    if (!inside(image.size(), offset, bytes.size())) {
        return std::unexpected(ElfError::link("relocation outside section"));
    }
    // The copy happens only after the whole range passed the bounds test, so the image is never
    // left partly written.
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

}  // namespace vyx_elf
