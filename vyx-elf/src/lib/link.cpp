// The tile image linker. `link` reads top to bottom like its algorithm, one
// named function per step: parse, retain, choose regions, place, copy,
// resolve symbols, relocate, pick the entry, cut segments. Steps that the
// objects and the options' shape decide make a plan (link_plan.hpp), which a
// link session keeps for its next link of that shape; each link then only
// puts the externals' values in. The result owns everything.
#include "vyx_elf/link.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "link_plan.hpp"
#include "reach.hpp"
#include "vyx_elf/relocate.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/try.hpp"

namespace vyx_elf {

namespace {

using vyx_support::log::Level;
using Region = std::pair<std::uint32_t, std::uint32_t>;
using detail::SymbolTable;

constexpr std::string_view target = "vyx_elf";
constexpr std::int32_t not_placed = -1;

std::string render_regions(std::span<const Region> regions) {
    std::string out = "[";
    for (std::size_t k = 0; k < regions.size(); ++k) {
        out += fmt::format("{}({}, {})", k == 0 ? "" : ", ", regions[k].first, regions[k].second);
    }
    return out + "]";
}

std::string render_symbols(const SymbolTable& symbols) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : symbols) {
        out += fmt::format("{}\"{}\": {}", first ? "" : ", ", name, value);
        first = false;
    }
    return out + "}";
}

// Where each placed section went: slot -> position in the placement list,
// for constant-time lookups during resolution.
class PlacementIndex {
public:
    explicit PlacementIndex(std::span<const ElfObject> objects) : slots_(objects), at_(slots_.size(), not_placed) {}
    void record(std::uint64_t object, std::uint64_t section, std::size_t position) {
        at_[slots_.slot(object, section)] = static_cast<std::int32_t>(position);
    }
    // Position in the placement list, or not_placed (also for indices the
    // object does not have).
    std::int32_t find(std::uint64_t object, std::uint64_t section) const {
        return slots_.contains(object, section) ? at_[slots_.slot(object, section)] : not_placed;
    }

private:
    detail::SectionSlots slots_;
    std::vector<std::int32_t> at_;
};

struct Placement {
    std::vector<PlacedSection> sections;
    PlacementIndex index;
    std::uint64_t image_size = 0;
};

// The regions sections are placed into, sorted, with how far each may be
// filled (only the default region is filled less than its end).
struct Regions {
    std::vector<Region> list;
    std::uint64_t fill_end = 0xFFFFFFFF;

    std::uint64_t end(std::size_t k) const { return std::min<std::uint64_t>(list[k].second, fill_end); }
    // Whether region k would hold `end` but for the image bound.
    bool only_bound_refuses(std::size_t k, std::uint64_t end) const {
        return end > fill_end && end <= list[k].second;
    }
};

// The caller's regions sorted, or the default region from the base.
std::expected<Regions, ElfError> executable_regions(const LinkOptions& options) {
    Regions regions{options.regions};
    if (regions.list.empty()) {
        regions.list.emplace_back(options.image_base, 0xFFFFFFFF);
        regions.fill_end = std::uint64_t{options.image_base} + max_default_image_size;
    }
    std::sort(regions.list.begin(), regions.list.end());
    for (const Region& region : regions.list) {
        if (region.first >= region.second) {
            return std::unexpected(ElfError::link("invalid executable region"));
        }
    }
    return regions;
}

ElfError cannot_fit(const Section& section, std::uint64_t size, std::uint64_t alignment,
                    std::span<const Region> regions, std::uint64_t cursor) {
    std::uint64_t total = 0;
    for (const Region& region : regions) {
        total += region.second - region.first;
    }
    return ElfError::link(fmt::format(
        "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} image "
        "bytes already placed)",
        section.name ? *section.name : "?", size, alignment, render_regions(regions), total, cursor));
}

// The default region is filled only up to the image bound; a section that
// would pass it is refused by the bound, not by the region.
ElfError past_image_limit(const Section& section, std::uint64_t size, std::uint64_t alignment,
                          std::uint64_t image_size) {
    return ElfError::link(fmt::format(
        "retained section {} ({} bytes, alignment {}) would make the image {} bytes, more than the {} bytes a link "
        "without regions allows",
        section.name ? *section.name : "?", size, alignment, image_size, max_default_image_size));
}

// Every retained, placeable, non-empty section in input order, one
// after another, never returning to an earlier region.
std::expected<Placement, ElfError> place_sections(std::span<const ElfObject> objects,
                                                  const detail::RetainedSections& retained,
                                                  const Regions& executable) {
    std::span<const Region> regions = executable.list;
    Placement placement{{}, PlacementIndex(objects), 0};
    placement.sections.reserve(retained.count);
    std::uint64_t& cursor = placement.image_size;
    std::size_t region = 0;
    std::uint32_t address = regions.front().first;
    for (std::size_t object = 0; object < objects.size(); ++object) {
        for (const Section& section : objects[object].sections()) {
            if (!retained.has(object, section.index) || section.kind == SectionKind::Other || section.size == 0) {
                continue;
            }
            const std::uint64_t alignment = section.alignment == 0 ? 1 : section.alignment;
            const std::uint64_t size = section.size;
            const std::uint32_t previous_address = address;
            const std::size_t previous_region = region;
            while (true) {
                VYX_ASSIGN_OR_RETURN(address, align_address(std::max(address, regions[region].first), alignment));
                if (size > 0xFFFFFFFF) {
                    return std::unexpected(ElfError::link("section size exceeds address space"));
                }
                if (address + size <= executable.end(region)) {
                    break;
                }
                if (executable.only_bound_refuses(region, address + size)) {
                    return std::unexpected(
                        past_image_limit(section, size, alignment, address + size - regions[region].first));
                }
                if (++region == regions.size()) {
                    return std::unexpected(cannot_fit(section, size, alignment, regions, cursor));
                }
                address = regions[region].first;
            }
            if (region == previous_region) {
                const std::uint64_t gap = address - previous_address;
                if (cursor > std::numeric_limits<std::uint64_t>::max() - gap) {
                    return std::unexpected(ElfError::link("image size overflow"));
                }
                cursor += gap;
            }
            placement.index.record(object, section.index, placement.sections.size());
            placement.sections.push_back({object, section.index, cursor, size, address});
            if (cursor > std::numeric_limits<std::uint64_t>::max() - size) {
                return std::unexpected(ElfError::link("image size overflow"));
            }
            cursor += size;
            if (address + size > 0xFFFFFFFF) {
                return std::unexpected(ElfError::link("image address overflow"));
            }
            address = static_cast<std::uint32_t>(address + size);
        }
    }
    return placement;
}

// The image bytes, zero where nothing is copied. Every section's
// contents are read (and inflated) and checked before the image is allocated,
// so that a forged size fails without a huge allocation.
std::expected<Bytes, ElfError> copy_contents(std::span<const ElfObject> objects, const Placement& placement) {
    std::vector<std::pair<std::span<const std::uint8_t>, std::uint64_t>> copies;
    copies.reserve(placement.sections.size());
    // Inflated contents; each keeps its buffer when the list grows.
    std::vector<Bytes> inflated;
    inflated.reserve(placement.sections.size());
    for (const PlacedSection& placed : placement.sections) {
        VYX_ASSIGN_OR_RETURN(const Section* section, objects[placed.object_index].section(placed.section_index));
        if (section->kind == SectionKind::PlaceableUninitialised) {
            continue;
        }
        VYX_ASSIGN_OR_RETURN(const auto contents, section->contents(inflated.emplace_back()));
        if (contents.size() != placed.size) {
            return std::unexpected(ElfError::link("section data size mismatch"));
        }
        copies.emplace_back(contents, placed.offset);
    }
    Bytes bytes(placement.image_size);
    for (const auto& [contents, offset] : copies) {
        std::copy(contents.begin(), contents.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return bytes;
}

// Named defined and global absolute symbols at their final
// addresses, then the externals over them. Works in name order so that the
// table is built by appending; failures are still those of the first symbol
// in input order that fails.
std::expected<SymbolTable, ElfError> resolve_symbols(std::span<const ElfObject> objects, const Placement& placement,
                                                     const std::map<std::string, std::uint32_t, std::less<>>& externals) {
    const std::vector<detail::NamedSymbol> named = detail::symbols_in_name_order(objects, [](const Symbol& symbol) {
        const bool absolute = symbol.is_absolute();
        return (symbol.is_defined() || absolute) && !symbol.name->empty() && (!absolute || symbol.is_global());
    });
    std::vector<detail::NamedSymbol> entries;
    std::vector<std::uint32_t> values;
    entries.reserve(named.size());
    values.reserve(named.size());
    std::optional<std::pair<std::uint64_t, const char*>> first_failure;
    auto fail_at = [&](std::uint64_t order, const char* text) {
        if (!first_failure || order < first_failure->first) {
            first_failure.emplace(order, text);
        }
    };
    for (const detail::NamedSymbol& entry : named) {
        const Symbol& symbol = *entry.symbol;
        std::uint64_t value = 0;
        if (symbol.is_absolute()) {
            if (symbol.value > 0xFFFFFFFF) {
                fail_at(entry.order, "absolute symbol value overflow");
                continue;
            }
            value = symbol.value;
        } else {
            if (!symbol.section_index) {
                continue;
            }
            const std::int32_t at = placement.index.find(entry.object, *symbol.section_index);
            if (at == not_placed) {
                continue;
            }
            value = std::uint64_t{placement.sections[static_cast<std::size_t>(at)].address} +
                    (symbol.value & 0xFFFFFFFF);
            if (value > 0xFFFFFFFF) {
                fail_at(entry.order, "symbol address overflow");
                continue;
            }
        }
        entries.push_back(entry);
        values.push_back(static_cast<std::uint32_t>(value));
    }
    const detail::NamedSymbol* duplicate = detail::first_duplicate(entries);
    if (duplicate != nullptr && (!first_failure || duplicate->order < first_failure->first)) {
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", duplicate->name)));
    }
    if (first_failure) {
        return std::unexpected(ElfError::link(first_failure->second));
    }

    SymbolTable symbols;
    auto external = externals.begin();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        for (; external != externals.end() && external->first < entries[k].name; ++external) {
            symbols.emplace_hint(symbols.end(), external->first, external->second);
        }
        if (external != externals.end() && external->first == entries[k].name) {
            symbols.emplace_hint(symbols.end(), external->first, external->second);
            ++external;
        } else {
            symbols.emplace_hint(symbols.end(), entries[k].name, values[k]);
        }
    }
    for (; external != externals.end(); ++external) {
        symbols.emplace_hint(symbols.end(), external->first, external->second);
    }
    VYX_LOG(Level::Debug, target, "resolved linked symbols", {"symbols", render_symbols(symbols)});
    return symbols;
}

// The tile address of a placed section of `object`.
std::expected<std::uint32_t, ElfError> placed_address(const Placement& placement, std::uint64_t object,
                                                      std::uint64_t section) {
    const std::int32_t at = placement.index.find(object, section);
    if (at == not_placed) {
        return std::unexpected(ElfError::link("symbol refers to discarded section"));
    }
    return placement.sections[static_cast<std::size_t>(at)].address;
}

// A relocation's target as far as the shape fixes it: an address, or the
// position of the external whose value it is.
struct Target {
    std::int64_t value = 0;
    std::uint32_t external = detail::no_external;
};

// The target of a relocation. An undefined symbol takes its table
// value, which is an external's when one has its name.
std::expected<Target, ElfError> relocation_target(const ElfObject& object, std::uint64_t object_index,
                                                  const Relocation& relocation, const SymbolTable& symbols,
                                                  const std::map<std::string, std::uint32_t, std::less<>>& externals,
                                                  const Placement& placement) {
    if (relocation.symbol == 0) {
        return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
    }
    VYX_ASSIGN_OR_RETURN(const Symbol* found, object.symbol(relocation.symbol));
    const Symbol& symbol = *found;
    if (symbol.is_undefined()) {
        VYX_RETURN_IF_ERROR(symbol.name);
        if (auto external = externals.find(*symbol.name); external != externals.end()) {
            return Target{0, static_cast<std::uint32_t>(std::distance(externals.begin(), external))};
        }
        auto value = symbols.find(*symbol.name);
        if (value == symbols.end()) {
            return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *symbol.name)));
        }
        return Target{value->second};
    }
    if (symbol.is_absolute()) {
        // st_value of an ELF32 symbol always fits.
        return Target{static_cast<std::int64_t>(symbol.value)};
    }
    if (!symbol.section_index) {
        return std::unexpected(ElfError::link("relocation symbol has no section"));
    }
    VYX_ASSIGN_OR_RETURN(const std::uint32_t address, placed_address(placement, object_index, *symbol.section_index));
    return Target{static_cast<std::int64_t>(address) + static_cast<std::int64_t>(symbol.value & 0xFFFFFFFF)};
}

// The value, its checks and the write of one relocation whose target is known.
std::expected<void, ElfError> apply_planned(const detail::PlannedRelocation& relocation, std::int64_t target,
                                            std::uint32_t image_base, Bytes& bytes) {
    std::int64_t value = 0;
    if (__builtin_add_overflow(target, relocation.addend, &value)) {
        return std::unexpected(ElfError::link("relocation value overflow"));
    }
    if (value < 0) {
        return std::unexpected(ElfError::link("negative relocation value"));
    }
    std::uint64_t location = 0;
    if (__builtin_add_overflow(relocation.section_offset, relocation.offset, &location)) {
        return std::unexpected(ElfError::link("relocation offset overflow"));
    }
    return apply_relocation(bytes, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
}

// The image bytes a relocation type writes (and keeps the rest of): each
// type writes a fixed set of bits from the value alone. 0 for the types
// that write nothing or always fail.
std::uint64_t field_width(std::uint32_t type) {
    switch (type) {
    case R_VYX_8:
        return 1;
    case R_VYX_16:
    case R_VYX_BASE16_S4:
    case R_VYX_16_S8:
    case R_VYX_16_S16:
    case R_VYX_16_S32:
        return 2;
    case R_VYX_IMM20:
    case R_VYX_32:
    case R_VYX_TARGET18:
    case R_VYX_TARGET19:
    case R_VYX_BASE_SPLIT16:
    case R_VYX_IMM21:
        return 4;
    case R_VYX_64:
        return 8;
    default:
        return 0;
    }
}

// Relocation as far as the shape fixes it. Every relocation of every placed
// section, in order: one with a fixed value is applied to the plan's bytes
// (a failure there is the failure of every link of the shape, after the
// relocations before it); one whose value is an external's is left to each
// link. Since every relocation writes fixed bits from its value alone, the
// last writer of each bit decides it, and fixed relocations that touch no
// byte of a left one can go first; those that do are left too, in order.
std::expected<void, ElfError> plan_relocations(std::span<const ElfObject> objects, const Placement& placement,
                                               const LinkOptions& options, detail::LinkPlan& plan) {
    struct Planned {
        detail::PlannedRelocation relocation;
        bool left = false;
    };
    std::vector<Planned> planned;
    auto plan_one = [&](std::size_t object, const PlacedSection& placed,
                        const Relocation& relocation) -> std::expected<void, ElfError> {
        VYX_ASSIGN_OR_RETURN(const Target target, relocation_target(objects[object], object, relocation, plan.symbols,
                                                                     options.externals, placement));
        Planned entry{{placed.offset, relocation.offset, relocation.addend, target.value, target.external,
                       relocation.type},
                      target.external != detail::no_external};
        if (!entry.left) {
            VYX_RETURN_IF_ERROR(apply_planned(entry.relocation, target.value, options.image_base, plan.bytes));
        }
        planned.push_back(entry);
        return {};
    };
    std::expected<void, ElfError> done;
    for (std::size_t object = 0; object < objects.size() && done; ++object) {
        for (const Section& section : objects[object].sections()) {
            const std::int32_t at = placement.index.find(object, section.index);
            if (at == not_placed) {
                continue;
            }
            const PlacedSection& placed = placement.sections[static_cast<std::size_t>(at)];
            if (!section.relocations) {
                done = std::unexpected(ElfError(section.relocations.error()));
                break;
            }
            for (const Relocation& relocation : *section.relocations) {
                if (done = plan_one(object, placed, relocation); !done) {
                    break;
                }
            }
            if (!done) {
                break;
            }
        }
    }
    if (!done) {
        plan.failure = done.error();
    }
    // The bytes each left relocation writes; fixed ones sharing any are left
    // as well, until none is added.
    std::vector<std::uint8_t> touched(plan.bytes.size(), 0);
    auto range = [&](const detail::PlannedRelocation& relocation) {
        std::uint64_t location = 0;
        if (__builtin_add_overflow(relocation.section_offset, relocation.offset, &location) ||
            location > touched.size()) {
            return std::pair<std::size_t, std::size_t>{0, 0};
        }
        const std::uint64_t end = std::min<std::uint64_t>(touched.size(), location + field_width(relocation.type));
        return std::pair<std::size_t, std::size_t>{location, end};
    };
    for (bool added = true; added;) {
        added = false;
        for (Planned& entry : planned) {
            const auto [begin, end] = range(entry.relocation);
            if (!entry.left && std::any_of(touched.begin() + static_cast<std::ptrdiff_t>(begin),
                                           touched.begin() + static_cast<std::ptrdiff_t>(end),
                                           [](std::uint8_t t) { return t != 0; })) {
                entry.left = true;
            }
            if (entry.left && std::find(touched.begin() + static_cast<std::ptrdiff_t>(begin),
                                        touched.begin() + static_cast<std::ptrdiff_t>(end), 0) !=
                                  touched.begin() + static_cast<std::ptrdiff_t>(end)) {
                std::fill(touched.begin() + static_cast<std::ptrdiff_t>(begin),
                          touched.begin() + static_cast<std::ptrdiff_t>(end), 1);
                added = true;
            }
        }
    }
    for (const Planned& entry : planned) {
        if (entry.left) {
            plan.relocations.push_back(entry.relocation);
        }
    }
    return {};
}

// Runs of sections contiguous in both address and image offset.
std::vector<LinkedSegment> cut_segments(std::span<const PlacedSection> placed) {
    std::vector<LinkedSegment> segments;
    for (const PlacedSection& section : placed) {
        if (!segments.empty()) {
            LinkedSegment& last = segments.back();
            if (static_cast<std::uint32_t>(last.address + last.size) == section.address &&
                last.offset + last.size == section.offset) {
                last.size += section.size;
                continue;
            }
        }
        segments.push_back({section.offset, section.size, section.address});
    }
    return segments;
}

// The link's inputs, logged.
void log_start(std::size_t objects, const LinkOptions& options) {
    if (vyx_support::log::enabled(Level::Debug)) {
        VYX_LOG(Level::Debug, target, "linking tile image", {"objects", objects},
                {"relocation_base", fmt::format("0x{:x}", options.image_base)},
                {"regions", render_regions(options.regions)}, {"entry", options.entry_symbol});
    }
}

// Every object parsed, in order.
std::expected<std::vector<ElfObject>, ElfError> parse_objects(std::span<const Bytes> objects) {
    std::vector<ElfObject> parsed;
    parsed.reserve(objects.size());
    for (const Bytes& bytes : objects) {
        VYX_ASSIGN_OR_RETURN(ElfObject object, ElfObject::parse(bytes));
        parsed.push_back(std::move(object));
    }
    return parsed;
}

// The sections reachable from the entry and retained symbols.
std::expected<detail::RetainedSections, ElfError> retain_sections(std::span<const ElfObject> objects,
                                                                  const LinkOptions& options) {
    std::vector<std::string_view> roots;
    roots.reserve(1 + options.retained_symbols.size());
    roots.push_back(options.entry_symbol);
    roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
    auto retained = detail::mark_reachable(objects, roots);
    if (retained) {
        VYX_LOG(Level::Debug, target, "retained reachable sections", {"sections", retained->count});
    }
    return retained;
}

// The entry symbol's final address.
std::expected<std::uint32_t, ElfError> entry_address(const SymbolTable& symbols, const std::string& entry_symbol) {
    auto entry = symbols.find(entry_symbol);
    if (entry == symbols.end()) {
        return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", entry_symbol)));
    }
    return entry->second;
}

// Everything from retention to the segments that the objects and the options'
// shape decide; logs what those steps log. Failures before relocation fail the
// link; later ones are the plan's `failure`.
std::expected<detail::LinkPlan, ElfError> make_plan(std::span<const ElfObject> objects, const LinkOptions& options) {
    detail::LinkPlan plan;
    // Keep only what the entry and the retained symbols reach.
    VYX_ASSIGN_OR_RETURN(const auto retained, retain_sections(objects, options));
    plan.retained_sections = retained.count;
    // Where sections may go.
    VYX_ASSIGN_OR_RETURN(const auto regions, executable_regions(options));
    // An address and an image offset for every placed section.
    VYX_ASSIGN_OR_RETURN(const auto placement, place_sections(objects, retained, regions));
    // The image bytes with every section's contents.
    VYX_ASSIGN_OR_RETURN(plan.bytes, copy_contents(objects, placement));
    // Final symbol addresses, the caller's externals over them.
    VYX_ASSIGN_OR_RETURN(plan.symbols, resolve_symbols(objects, placement, options.externals));
    std::size_t rank = 0;
    auto external = options.externals.begin();
    for (auto entry = plan.symbols.begin(); entry != plan.symbols.end(); ++entry, ++rank) {
        if (external != options.externals.end() && external->first == entry->first) {
            plan.external_ranks.push_back(rank);
            ++external;
        }
    }
    // Relocations with fixed values applied, the others listed.
    VYX_RETURN_IF_ERROR(plan_relocations(objects, placement, options, plan));
    // The entry, unless a relocation fails first.
    if (!plan.failure) {
        if (auto entry = options.externals.find(options.entry_symbol); entry != options.externals.end()) {
            plan.entry_external = static_cast<std::uint32_t>(std::distance(options.externals.begin(), entry));
        } else if (auto found = entry_address(plan.symbols, options.entry_symbol)) {
            plan.entry = *found;
        } else {
            plan.failure = found.error();
        }
    }
    // The segments.
    plan.segments = cut_segments(placement.sections);
    return plan;
}

// A link from its plan: the externals' values into the symbol table and into
// the relocations left for them, then the entry and the result.
// `replay_events` emits the events of the steps the plan stands for.
// `Plan` is a kept plan (`const LinkPlan&`, copied from) or one made for this
// link alone (`LinkPlan&&`, moved from).
template <class Plan>
std::expected<LinkedImage, ElfError> link_planned(Plan&& plan, const LinkOptions& options, bool replay_events) {
    const std::size_t table_size = plan.symbols.size();
    if (replay_events) {
        VYX_LOG(Level::Debug, target, "retained reachable sections", {"sections", plan.retained_sections});
    }
    // The externals' values by position; on the stack for the usual few.
    std::array<std::uint32_t, 16> few{};
    std::vector<std::uint32_t> many;
    std::span<std::uint32_t> values(few);
    if (options.externals.size() > few.size()) {
        many.resize(options.externals.size());
        values = many;
    }
    values = values.first(options.externals.size());
    std::size_t position = 0;
    for (const auto& [name, value] : options.externals) {
        values[position++] = value;
    }
    LinkedImage image;
    if (options.symbol_table || (replay_events && vyx_support::log::enabled(Level::Debug))) {
        image.symbols = std::forward<Plan>(plan).symbols;
        auto entry = image.symbols.begin();
        std::size_t rank = 0;
        for (std::size_t k = 0; k < plan.external_ranks.size(); ++k) {
            for (; rank < plan.external_ranks[k]; ++rank) {
                ++entry;
            }
            entry->second = values[k];
        }
    }
    if (replay_events) {
        VYX_LOG(Level::Debug, target, "resolved linked symbols", {"symbols", render_symbols(image.symbols)});
    }
    if (!options.symbol_table) {
        image.symbols.clear();
    }
    image.bytes = std::forward<Plan>(plan).bytes;
    for (const detail::PlannedRelocation& relocation : plan.relocations) {
        const std::int64_t value =
            relocation.external == detail::no_external ? relocation.target : values[relocation.external];
        VYX_RETURN_IF_ERROR(apply_planned(relocation, value, options.image_base, image.bytes));
    }
    if (plan.failure) {
        return std::unexpected(*plan.failure);
    }
    image.entry = plan.entry_external == detail::no_external ? plan.entry : values[plan.entry_external];
    image.segments = std::forward<Plan>(plan).segments;
    image.base = options.image_base;
    VYX_LOG(Level::Debug, target, "tile image linked", {"bytes", image.bytes.size()},
            {"symbols", table_size}, {"entry", fmt::format("0x{:x}", image.entry)});
    return image;
}

}  // namespace

namespace detail {

bool LinkPlans::Shape::matches(const LinkOptions& options) const {
    if (options.image_base != image_base || options.regions != regions || options.entry_symbol != entry_symbol ||
        options.retained_symbols != retained_symbols || options.externals.size() != externals.size()) {
        return false;
    }
    std::size_t k = 0;
    for (const auto& external : options.externals) {
        if (external.first != externals[k++]) {
            return false;
        }
    }
    return true;
}

const LinkPlan* LinkPlans::find(const LinkOptions& options) const {
    for (const auto& [shape, plan] : plans_) {
        if (shape.matches(options)) {
            return plan.get();
        }
    }
    return nullptr;
}

const LinkPlan& LinkPlans::remember(const LinkOptions& options, LinkPlan plan) {
    Shape shape{options.regions, options.entry_symbol, options.retained_symbols, {}, options.image_base};
    for (const auto& external : options.externals) {
        shape.externals.push_back(external.first);
    }
    if (plans_.size() == capacity) {
        plans_.erase(plans_.begin());
    }
    return *plans_.emplace_back(std::move(shape), std::make_unique<const LinkPlan>(std::move(plan))).second;
}

}  // namespace detail

std::expected<LinkedImage, ElfError> link(std::span<const Bytes> objects, const LinkOptions& options) {
    log_start(objects.size(), options);
    VYX_ASSIGN_OR_RETURN(const auto parsed, parse_objects(objects));
    VYX_ASSIGN_OR_RETURN(auto plan, make_plan(parsed, options));
    return link_planned(std::move(plan), options, false);
}

std::expected<LinkedImage, ElfError> link(std::span<const ElfObject> objects, const LinkOptions& options) {
    log_start(objects.size(), options);
    VYX_ASSIGN_OR_RETURN(auto plan, make_plan(objects, options));
    return link_planned(std::move(plan), options, false);
}

LinkSession::LinkSession(std::span<const ElfObject> objects)
    : objects_(objects), plans_(std::make_unique<detail::LinkPlans>()) {}
LinkSession::~LinkSession() = default;
LinkSession::LinkSession(LinkSession&&) noexcept = default;
LinkSession& LinkSession::operator=(LinkSession&&) noexcept = default;

std::expected<LinkedImage, ElfError> LinkSession::link(const LinkOptions& options) {
    log_start(objects_.size(), options);
    if (const detail::LinkPlan* plan = plans_->find(options)) {
        return link_planned(*plan, options, true);
    }
    VYX_ASSIGN_OR_RETURN(auto made, make_plan(objects_, options));
    return link_planned(plans_->remember(options, std::move(made)), options, false);
}

}  // namespace vyx_elf
