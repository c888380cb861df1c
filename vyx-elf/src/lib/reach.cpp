// Section reachability: a mark phase over a worklist. The definitions table
// and the roots are gathered first, in one place, so that a duplicate
// definition or a missing root fails before anything is walked; the walk then
// follows relocations only, whatever the kind of the sections it reaches.
#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "reach.hpp"
#include "vyx_elf/relocate.hpp"
#include "vyx_support/try.hpp"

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

namespace {

// Every non-local definition with a section, by name; a name defined twice,
// weak or not, is an error.
class Definitions {
public:
    static std::expected<Definitions, ElfError> build(std::span<const ElfObject> objects) {
        Definitions definitions;
        definitions.named_ = symbols_in_name_order(objects, [](const Symbol& symbol) {
            return symbol.is_defined() && symbol.is_global() && symbol.section_index.has_value();
        });
        if (const NamedSymbol* duplicate = first_duplicate(definitions.named_)) {
            return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", duplicate->name)));
        }
        return definitions;
    }

    // The section defining `name`, if any object defines it.
    std::optional<SectionKey> find(std::string_view name) const {
        auto at = std::lower_bound(named_.begin(), named_.end(), name,
                                   [](const NamedSymbol& d, std::string_view n) { return d.name < n; });
        if (at == named_.end() || at->name != name) {
            return std::nullopt;
        }
        return SectionKey{at->object, *at->symbol->section_index};
    }

private:
    std::vector<NamedSymbol> named_;
};

// The initial worklist: the defining section of every root, in root order.
std::expected<std::vector<SectionKey>, ElfError> gather_roots(const Definitions& definitions,
                                                              std::span<const std::string_view> root_symbols) {
    std::vector<SectionKey> roots;
    roots.reserve(std::max<std::size_t>(root_symbols.size(), 16));
    for (std::string_view root : root_symbols) {
        const std::optional<SectionKey> key = definitions.find(root);
        if (!key) {
            return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
        roots.push_back(*key);
    }
    return roots;
}

// Pushes the section each relocation of `key`'s section points at.
std::expected<void, ElfError> push_targets(const ElfObject& object, const Section& section, SectionKey key,
                                           const Definitions& definitions, std::vector<SectionKey>& work) {
    VYX_RETURN_IF_ERROR(section.relocations);
    for (const Relocation& relocation : *section.relocations) {
        if (relocation.symbol == 0) {
            continue;
        }
        VYX_ASSIGN_OR_RETURN(const Symbol* symbol, object.symbol(relocation.symbol));
        if (symbol->section_index) {
            work.push_back({key.object_index, *symbol->section_index});
            continue;
        }
        VYX_RETURN_IF_ERROR(symbol->name);
        if (const std::optional<SectionKey> definition = definitions.find(*symbol->name)) {
            work.push_back(*definition);
        }
    }
    return {};
}

}  // namespace

std::expected<RetainedSections, ElfError> mark_reachable(std::span<const ElfObject> objects,
                                                         std::span<const std::string_view> root_symbols) {
    VYX_ASSIGN_OR_RETURN(const Definitions definitions, Definitions::build(objects));
    VYX_ASSIGN_OR_RETURN(std::vector<SectionKey> work, gather_roots(definitions, root_symbols));

    RetainedSections retained{SectionSlots(objects), {}, 0};
    retained.flags.assign(retained.slots.size(), 0);
    while (!work.empty()) {
        const SectionKey key = work.back();
        work.pop_back();
        const ElfObject& object = objects[key.object_index];
        VYX_ASSIGN_OR_RETURN(const Section* section, object.section(key.section_index));
        std::uint8_t& flag = retained.flags[retained.slots.slot(key.object_index, key.section_index)];
        if (flag != 0) {
            continue;
        }
        flag = 1;
        ++retained.count;
        VYX_RETURN_IF_ERROR(push_targets(object, *section, key, definitions, work));
    }
    return retained;
}

}  // namespace detail

std::expected<std::set<SectionKey>, ElfError> reachable_sections(std::span<const ElfObject> objects,
                                                                 std::span<const std::string> root_symbols) {
    const std::vector<std::string_view> roots(root_symbols.begin(), root_symbols.end());
    VYX_ASSIGN_OR_RETURN(const detail::RetainedSections retained, detail::mark_reachable(objects, roots));
    std::set<SectionKey> keys;
    for (std::size_t object = 0; object < objects.size(); ++object) {
        for (std::size_t section = 0; section < objects[object].section_count(); ++section) {
            if (retained.has(object, section)) {
                keys.insert({object, section});
            }
        }
    }
    return keys;
}

}  // namespace vyx_elf
