// Section reachability and relocation: the mark phase that decides which
// sections a link retains, the encoder of every Quorvane relocation type, and
// the alignment, placement-lookup and bounds-tested image accessors the
// linker uses. Everything here works on data handed in and keeps no state.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/object.hpp"
#include "vyx_elf/reloc_types.hpp"

namespace vyx_elf {

// (position of the object in the link's input list, section header index)
struct SectionKey {
    std::uint64_t object_index = 0;
    std::uint64_t section_index = 0;
    friend auto operator<=>(const SectionKey&, const SectionKey&) = default;
};

// A retained section as placed by `link`.
struct PlacedSection {
    std::uint64_t object_index = 0;
    std::uint64_t section_index = 0;
    std::uint64_t offset = 0;  // position in the image bytes
    std::uint64_t size = 0;
    std::uint32_t address = 0;  // tile address
    friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// The sections reachable from the roots through relocations.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(std::span<const ElfObject> objects,
                                                                 std::span<const std::string> root_symbols);

// Encodes one relocation of ELF type `relocation` with the resolved `value`
// into `image` at `offset`. Changes only that field, and only on success.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base);

// The smallest multiple of `alignment` (a power of two) that is >= `value`.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment);
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment);

// The first placed section with this key.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::uint64_t object_index, std::uint64_t section_index);

// Bounds-tested little-endian accessors of the whole image.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset);
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes);

}  // namespace vyx_elf
