// What a link computes from the objects and the shape of its options alone,
// kept so that linking the same objects again with other external values is
// a copy of the prepared image plus the relocations that depend on those
// values. The shape is everything in `LinkOptions` but the externals' values:
// regions, entry, retained symbols, image base and the externals' names.
//
// A plan is made by the first link of a shape (see link.cpp) and kept by the
// link session of the objects it was made from: a parsed object never
// changes, so a plan stays right for as long as the session lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/link.hpp"
#include "vyx_elf/object.hpp"

namespace vyx_elf::detail {

using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

inline constexpr std::uint32_t no_external = 0xFFFFFFFF;

// One relocation left for each link, as the linker's relocation step reads it.
struct PlannedRelocation {
    std::uint64_t section_offset = 0;  // of the placed section in the image
    std::uint64_t offset = 0;          // of the field in its section
    std::int64_t addend = 0;
    std::int64_t target = 0;                 // when not an external's
    std::uint32_t external = no_external;    // position among the externals
    std::uint32_t type = 0;
};

struct LinkPlan {
    // Contents copied, with every relocation whose value is fixed applied.
    Bytes bytes;
    std::vector<LinkedSegment> segments;
    // The symbol table; the externals' entries get each link's values.
    SymbolTable symbols;
    // Position in `symbols` of each external, in name order.
    std::vector<std::size_t> external_ranks;
    std::size_t retained_sections = 0;
    // Relocations whose value depends on the externals, and those with a
    // fixed value that share image bytes with them, in input order.
    std::vector<PlannedRelocation> relocations;
    // The failure every link of this shape ends with once `relocations` are
    // applied: a relocation that cannot be resolved or encoded whatever the
    // externals' values, or a missing entry symbol.
    std::optional<ElfError> failure;
    // The entry: an external's value, or a fixed address.
    std::uint32_t entry_external = no_external;
    std::uint32_t entry = 0;
};

// Plans by shape, for the objects of one link session.
class LinkPlans {
public:
    const LinkPlan* find(const LinkOptions& options) const;
    const LinkPlan& remember(const LinkOptions& options, LinkPlan plan);

private:
    struct Shape {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
        std::string entry_symbol;
        std::vector<std::string> retained_symbols;
        std::vector<std::string> externals;
        std::uint32_t image_base = 0;

        bool matches(const LinkOptions& options) const;
    };
    // Shapes a caller alternates between are few; the oldest goes first.
    static constexpr std::size_t capacity = 8;

    // Each plan on the heap, so that it stays where it is while the list changes.
    std::vector<std::pair<Shape, std::unique_ptr<const LinkPlan>>> plans_;
};

}  // namespace vyx_elf::detail
