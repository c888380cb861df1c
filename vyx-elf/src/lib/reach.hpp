// Internal tables shared by the reachability walk and the linker: flat
// per-section slots over all objects, the walk's result in that form, and the
// symbols of all objects in name order (from each object's precomputed order,
// so that no link sorts strings).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/object.hpp"

namespace vyx_elf::detail {

// One slot per (object, section header index).
class SectionSlots {
public:
    explicit SectionSlots(std::span<const ElfObject> objects) : first_(objects.size() + 1, 0) {
        for (std::size_t object = 0; object < objects.size(); ++object) {
            first_[object + 1] = first_[object] + objects[object].section_count();
        }
    }
    bool contains(std::uint64_t object, std::uint64_t section) const {
        return section < first_[object + 1] - first_[object];
    }
    // Only for keys that `contains`.
    std::size_t slot(std::uint64_t object, std::uint64_t section) const { return first_[object] + section; }
    std::size_t size() const { return first_.back(); }

private:
    std::vector<std::size_t> first_;
};

struct RetainedSections {
    SectionSlots slots;
    std::vector<std::uint8_t> flags;  // by slot
    std::size_t count = 0;

    bool has(std::uint64_t object, std::uint64_t section) const {
        return slots.contains(object, section) && flags[slots.slot(object, section)] != 0;
    }
};

std::expected<RetainedSections, ElfError> mark_reachable(std::span<const ElfObject> objects,
                                                         std::span<const std::string_view> root_symbols);

struct NamedSymbol {
    std::string_view name;
    // Object and table position: smaller means earlier in input order.
    std::uint64_t order = 0;
    std::uint32_t object = 0;
    const Symbol* symbol = nullptr;
};

// Every symbol with a readable name that `keep` accepts, sorted by name,
// equal names in input order.
template <class Keep>
std::vector<NamedSymbol> symbols_in_name_order(std::span<const ElfObject> objects, Keep keep) {
    std::vector<NamedSymbol> named;
    std::vector<std::size_t> runs;
    for (std::size_t object = 0; object < objects.size(); ++object) {
        runs.push_back(named.size());
        for (std::uint32_t index : objects[object].symbols_by_name()) {
            const Symbol& symbol = *objects[object].symbol(index).value();
            if (keep(symbol)) {
                named.push_back({*symbol.name, (std::uint64_t{object} << 32) | index,
                                 static_cast<std::uint32_t>(object), &symbol});
            }
        }
    }
    // Each object's run is sorted already; merging keeps equal names in
    // object order.
    for (std::size_t run = 1; run < runs.size(); ++run) {
        const std::size_t end = run + 1 < runs.size() ? runs[run + 1] : named.size();
        std::inplace_merge(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(runs[run]),
                           named.begin() + static_cast<std::ptrdiff_t>(end),
                           [](const NamedSymbol& a, const NamedSymbol& b) { return a.name < b.name; });
    }
    return named;
}

// The input-order-first entry whose name an earlier entry already has, or
// nullptr. `named` is in name order with equal names in input order.
const NamedSymbol* first_duplicate(std::span<const NamedSymbol> named);

}  // namespace vyx_elf::detail
