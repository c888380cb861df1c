// Reachability, relocation encoding, alignment and the image accessors.
// Relocation is three layers: the value checks of each type (made before the
// image is touched), the field it writes, and a single bounds-tested write.
#include "vyx_elf/relocate.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "reach.hpp"

namespace vyx_elf {

namespace detail {

const NamedSymbol* first_duplicate(std::span<const NamedSymbol> named) {
    const NamedSymbol* duplicate = nullptr;
    for (std::size_t k = 1; k < named.size(); ++k) {
        // The second of each run of equal names is the run's first repeat.
        if (named[k].name == named[k - 1].name && (k < 2 || named[k - 2].name != named[k].name) &&
            (duplicate == nullptr || named[k].order < duplicate->order)) {
            duplicate = &named[k];
        }
    }
    return duplicate;
}

std::expected<RetainedSections, ElfError> mark_reachable(std::span<const ElfObject> objects,
                                                         std::span<const std::string_view> root_symbols) {
    const std::vector<NamedSymbol> definitions = symbols_in_name_order(objects, [](const Symbol& symbol) {
        return symbol.is_defined() && symbol.is_global() && symbol.section_index.has_value();
    });
    if (const NamedSymbol* duplicate = first_duplicate(definitions)) {
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", duplicate->name)));
    }
    auto find = [&](std::string_view name) -> const NamedSymbol* {
        auto at = std::lower_bound(definitions.begin(), definitions.end(), name,
                                   [](const NamedSymbol& d, std::string_view n) { return d.name < n; });
        return at != definitions.end() && at->name == name ? &*at : nullptr;
    };
    auto key_of = [](const NamedSymbol& definition) {
        return SectionKey{definition.object, *definition.symbol->section_index};
    };

    std::vector<SectionKey> stack;
    stack.reserve(16);
    for (std::string_view root : root_symbols) {
        const NamedSymbol* definition = find(root);
        if (definition == nullptr) {
            return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
        stack.push_back(key_of(*definition));
    }

    RetainedSections retained{SectionSlots(objects), {}, 0};
    retained.flags.assign(retained.slots.size(), 0);
    while (!stack.empty()) {
        const SectionKey key = stack.back();
        stack.pop_back();
        const ElfObject& object = objects[key.object_index];
        auto section = object.section(key.section_index);
        if (!section) {
            return std::unexpected(ElfError(section.error()));
        }
        std::uint8_t& flag = retained.flags[retained.slots.slot(key.object_index, key.section_index)];
        if (flag != 0) {
            continue;
        }
        flag = 1;
        ++retained.count;
        const auto& relocations = (*section)->relocations;
        if (!relocations) {
            return std::unexpected(ElfError(relocations.error()));
        }
        for (const Relocation& relocation : *relocations) {
            if (relocation.symbol == 0) {
                continue;
            }
            auto symbol = object.symbol(relocation.symbol);
            if (!symbol) {
                return std::unexpected(ElfError(symbol.error()));
            }
            if ((*symbol)->section_index) {
                stack.push_back({key.object_index, *(*symbol)->section_index});
                continue;
            }
            const auto& name = (*symbol)->name;
            if (!name) {
                return std::unexpected(ElfError(name.error()));
            }
            if (const NamedSymbol* definition = find(*name)) {
                stack.push_back(key_of(*definition));
            }
        }
    }
    return retained;
}

}  // namespace detail

std::expected<std::set<SectionKey>, ElfError> reachable_sections(std::span<const ElfObject> objects,
                                                                 std::span<const std::string> root_symbols) {
    const std::vector<std::string_view> roots(root_symbols.begin(), root_symbols.end());
    auto retained = detail::mark_reachable(objects, roots);
    if (!retained) {
        return std::unexpected(retained.error());
    }
    std::set<SectionKey> keys;
    for (std::size_t object = 0; object < objects.size(); ++object) {
        for (std::size_t section = 0; section < objects[object].section_count(); ++section) {
            if (retained->has(object, section)) {
                keys.insert({object, section});
            }
        }
    }
    return keys;
}

namespace {

ElfError invalid(std::uint32_t relocation, std::uint64_t value) {
    return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, value));
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t k = 0; k < N; ++k) {
        bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
    return bytes;
}

std::expected<void, ElfError> write_u16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value) {
    return write(image, offset, little_endian<2>(value));
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
std::expected<void, ElfError> insert(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t mask,
                                     std::uint32_t field) {
    auto word = read_u32(image, offset);
    if (!word) {
        return std::unexpected(word.error());
    }
    return write(image, offset, little_endian<4>((*word & ~mask) | (field & mask)));
}

// The 16-bit family: the value, or its distance from the base, scaled down.
std::expected<void, ElfError> scaled_u16(std::span<std::uint8_t> image, std::uint64_t offset,
                                         std::uint32_t relocation, std::uint64_t value, std::uint64_t scale) {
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
        if (value >= 0x100000) {
            return std::unexpected(invalid(relocation, value));
        }
        return insert(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case R_VYX_32:
        if (value > 0xFFFFFFFF) {
            return std::unexpected(invalid(relocation, value));
        }
        return write(image, offset, little_endian<4>(value));
    case R_VYX_64:
        return write(image, offset, little_endian<8>(value));
    case R_VYX_BASE16_S4:
        if (value < image_base) {
            return std::unexpected(invalid(relocation, value));
        }
        return scaled_u16(image, offset, relocation, value - image_base, 4);
    case R_VYX_TARGET18:
    case R_VYX_TARGET19: {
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
        return std::unexpected(ElfError::link(fmt::format("unknown Quorvane relocation {}", relocation)));
    }
}

std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return std::unexpected(ElfError::link("non-power-of-two section alignment"));
    }
    if (value > UINT64_MAX - (alignment - 1)) {
        return std::unexpected(ElfError::link("alignment overflow"));
    }
    return (value + alignment - 1) & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment) {
    auto aligned = align(address, alignment);
    if (!aligned) {
        return std::unexpected(aligned.error());
    }
    if (*aligned > 0xFFFFFFFF) {
        return std::unexpected(ElfError::link("aligned address overflow"));
    }
    return static_cast<std::uint32_t>(*aligned);
}

std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::uint64_t object_index, std::uint64_t section_index) {
    for (const PlacedSection& placed : placements) {
        if (placed.object_index == object_index && placed.section_index == section_index) {
            return placed;
        }
    }
    return std::unexpected(ElfError::link("symbol refers to discarded section"));
}

namespace {

bool inside(std::size_t image_size, std::uint64_t offset, std::uint64_t length) {
    return offset <= image_size && length <= image_size - offset;
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset) {
    if (!inside(image.size(), offset, 4)) {
        return std::unexpected(ElfError::link("relocation outside section"));
    }
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        value |= static_cast<std::uint32_t>(image[offset + k]) << (8 * k);
    }
    return value;
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
    if (!inside(image.size(), offset, bytes.size())) {
        return std::unexpected(ElfError::link("relocation outside section"));
    }
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

}  // namespace vyx_elf
