// Structural validation of an application. The rules run in a fixed order and
// the first failure is the result; each rule is one function below. Sums of
// addresses and sizes are formed one width up (or tested before adding) so no
// check can wrap.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tile_segments.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_package.hpp"
#include "vyx_support/try.hpp"

namespace vyx_package {

namespace {

using Result = std::expected<void, PackageError>;

// Bound for 64-bit sums of 32-bit addresses and sizes. An end equal to it still fits: 0xFFFFFFF0 +
// 0xF is accepted, while 0xFFFFFFF0 + 0x10 is rejected.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Every rule reports an Invalid error, so all failure messages share one prefix ahead of `text`.
std::unexpected<PackageError> fail(std::string text) { return std::unexpected(PackageError::invalid(std::move(text))); }

// Whether `offset` + `size` bytes fit in a page of `page_size` bytes, without
// forming a sum that could wrap.
bool fits_in_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
    // Testing the offset first keeps `page_size - offset` from wrapping. In a 64-byte page, offset
    // 60 with size 4 gives 4 <= 4 and passes, offset 61 gives 4 <= 3 and fails, and offset 65
    // fails at the first test.
    return offset <= page_size && size <= page_size - offset;
}

// The physical tile numbers, sorted and distinct, for membership tests.
class TileSet {
public:
    // Precondition: the vector is sorted ascending, or binary_search can miss members. Repeated
    // numbers would not change the answer.
    explicit TileSet(std::vector<std::uint32_t> sorted_unique) : tiles_(std::move(sorted_unique)) {}
    bool contains(std::uint32_t tile) const { return std::ranges::binary_search(tiles_, tile); }

private:
    std::vector<std::uint32_t> tiles_;
};

// Host page index to page size.
class PageTable {
public:
    explicit PageTable(std::vector<HostPage> sorted_unique) : pages_(std::move(sorted_unique)) {}
    // Binary search on index, which relies on the pages being sorted by index with no repeats;
    // check_host_pages ensures this before it builds a table. Returns null when no page has that
    // index.
    const HostPage* find(std::uint32_t index) const {
        const auto it = std::ranges::lower_bound(pages_, index, {}, &HostPage::index);
        return it != pages_.end() && it->index == index ? &*it : nullptr;
    }

private:
    std::vector<HostPage> pages_;
};

Result check_tiles_present(const Application& application) {
    // Runs first, so a default application reports only that it has no tiles.
    if (application.tiles.empty()) {
        return fail("application has no tiles");
    }
    return {};
}

Result check_config_writes(const Application& application) {
    std::vector<std::uint32_t> offsets;
    offsets.reserve(application.device_config_writes.size());
    for (const DeviceConfigWrite& write : application.device_config_writes) {
        // Each write is checked for alignment alone and its value is never read; 0xFFFFFFFC is the
        // highest offset accepted.
        if (write.offset % 4 != 0) {
            return fail("unaligned or duplicate device configuration write");
        }
        offsets.push_back(write.offset);
    }
    // Both faults share one message, so which duplicate is found first does not matter.
    std::ranges::sort(offsets);
    // After sorting, any repeated offset sits next to its twin: {8, 4, 8} becomes {4, 8, 8}.
    if (std::ranges::adjacent_find(offsets) != offsets.end()) {
        return fail("unaligned or duplicate device configuration write");
    }
    return {};
}

// Checks every tile in list order (duplicate number first, then its segments)
// and returns the set of tile numbers.
std::expected<TileSet, PackageError> check_tiles(const Application& application) {
    const std::vector<TileImage>& tiles = application.tiles;

    // The first tile in list order whose number an earlier tile already has:
    // in each group of equal numbers, the second position.
    std::vector<std::pair<std::uint32_t, std::size_t>> numbered;
    numbered.reserve(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        numbered.emplace_back(tiles[i].physical_tile, i);
    }
    std::ranges::sort(numbered);
    // tiles.size() stands for "no duplicate", since the list-order loop below never reaches that
    // index.
    std::size_t first_duplicate = tiles.size();
    for (std::size_t i = 1; i < numbered.size(); ++i) {
        if (numbered[i].first == numbered[i - 1].first) {
            // Example: numbers 9, 2, 2, 9 at positions 0 to 3 sort to (2,1), (2,2), (9,0), (9,3).
            // The repeats sit at positions 2 and 3, the minimum is 2, so tile 2 is reported even
            // though 9 comes first in the list.
            first_duplicate = std::min(first_duplicate, numbered[i].second);
        }
    }

    std::size_t most_segments = 0;
    for (const TileImage& tile : tiles) {
        most_segments = std::max(most_segments, tile.segments.size());
    }
    // One buffer, sized for the tile with the most segments, is reused for every tile to meet
    // check_tile_segments' size requirement.
    std::vector<detail::SegmentSpan> scratch(most_segments);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        // The duplicate test runs inside the list-order loop. A bad segment on an earlier tile is
        // therefore reported before a later duplicate, and a duplicate is reported before its own
        // segments are looked at.
        if (i == first_duplicate) {
            return std::unexpected(
                PackageError::invalid(fmt::format("duplicate physical tile {}", tiles[i].physical_tile)));
        }
        VYX_RETURN_IF_ERROR(detail::check_tile_segments(tiles[i], scratch));
    }

    std::vector<std::uint32_t> numbers;
    numbers.reserve(numbered.size());
    // `numbered` is already sorted by number, so unique only has to drop adjacent repeats to give
    // TileSet its sorted, distinct list.
    for (const auto& [number, position] : numbered) {
        numbers.push_back(number);
    }
    numbers.erase(std::ranges::unique(numbers).begin(), numbers.end());
    return TileSet(std::move(numbers));
}

Result check_profile_plans(const Application& application, const TileSet& tiles) {
    std::vector<std::uint32_t> planned;
    planned.reserve(application.profile_tiles.size());
    for (const TileProfilePlan& plan : application.profile_tiles) {
        if (!tiles.contains(plan.physical_tile)) {
            return fail("invalid tile profile plan");
        }
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            // Steps must carry their own positions 0, 1, 2 and so on. With {0, 2} the check fails
            // at the second step. An empty step list passes.
            if (plan.steps[i].local_index != i) {
                return fail("invalid tile profile plan");
            }
        }
        planned.push_back(plan.physical_tile);
    }
    std::ranges::sort(planned);
    // At most one plan per tile. This is found only after every plan has passed the per-plan
    // tests.
    if (std::ranges::adjacent_find(planned) != planned.end()) {
        return fail("invalid tile profile plan");
    }
    return {};
}

Result check_debug_symbols(const Application& application) {
    for (const DebugSymbol& symbol : application.debug_symbols) {
        if (symbol.name.empty()) {
            return fail("invalid package debug map");
        }
    }
    return {};
}

Result check_debug_regions(const Application& application, const TileSet& tiles) {
    for (const DebugRegion& region : application.debug_regions) {
        // The kAllTiles marker is accepted without a lookup in the tile set.
        const bool tile_known = region.physical_tile == DebugRegion::kAllTiles || tiles.contains(region.physical_tile);
        // Unlike segments, regions must have a non-zero size. They are not checked against tile
        // memory, only against the 32-bit bound.
        if (region.name.empty() || region.size == 0 || std::uint64_t{region.address} + region.size > kU32Max ||
            !tile_known) {
            return fail("invalid package debug map");
        }
    }
    return {};
}

Result check_binding_slices(const Binding& binding, const TileSet& tiles) {
    for (const RegionSlice& slice : binding.slices) {
        // The slice size is 64 bits wide, so it is bounded first: added unchecked to a 32-bit
        // address, a size near 2^64 could wrap the 64-bit sum.
        if (slice.size > kU32Max) {
            return fail(fmt::format("binding {} slice is too large", binding.name));
        }
        const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
        if (end > kU32Max) {
            return fail("binding address overflow");
        }
        // The tile must be one of the application's tiles. Like segments, the slice must lie
        // within tile memory, and its end may equal the window's end.
        if (!tiles.contains(slice.tile) || slice.tile_address < vyx_hw::TILE_MEMORY_BASE || end > vyx_hw::TILE_MEMORY_END) {
            return fail(fmt::format("binding {} references invalid tile memory", binding.name));
        }
    }
    return {};
}

Result check_bindings(const Application& application, const TileSet& tiles) {
    // The three lists share one set of names, so a weight cannot reuse an output's name. The views
    // point into the application's strings, which outlive the set.
    std::unordered_set<std::string_view> names;
    names.reserve(application.inputs.size() + application.outputs.size() + application.weights.size());
    for (const std::vector<Binding>* list : {&application.inputs, &application.outputs, &application.weights}) {
        for (const Binding& binding : *list) {
            // An empty name short-circuits before insertion, and its message then ends with a bare
            // space.
            if (binding.name.empty() || !names.insert(binding.name).second) {
                return fail(fmt::format("empty or duplicate binding {}", binding.name));
            }
            // A binding's slices are checked right after its name. An earlier binding's bad slice
            // is therefore reported before a later duplicate name.
            if (auto checked = check_binding_slices(binding, tiles); !checked) {
                return checked;
            }
        }
    }
    return {};
}

std::expected<PageTable, PackageError> check_host_pages(const HostExchange& exchange) {
    // The pages are copied so that sorting leaves the caller's application untouched.
    std::vector<HostPage> pages = exchange.pages;
    std::ranges::sort(pages, {}, &HostPage::index);
    // Duplicate page indices are rejected even when there are no calls.
    if (std::ranges::adjacent_find(pages, {}, &HostPage::index) != pages.end()) {
        return fail("invalid host page table");
    }
    PageTable table(std::move(pages));
    // Every attach-order index must name a page. Repeats within attach_order are not tested.
    for (std::uint32_t index : exchange.attach_order) {
        if (table.find(index) == nullptr) {
            return fail("invalid host page table");
        }
    }
    return table;
}

Result check_startup_protocol(const HostExchange& exchange, const PageTable& pages) {
    // With no calls, command_page and command_offset are not looked at at all, so any values pass.
    if (exchange.calls.empty()) {
        return {};
    }
    const HostPage* page = pages.find(exchange.command_page);
    // The command word is 4 bytes. With the wrap-free test, an offset of kU64Max - 2 is rejected
    // even in a page of size kU64Max.
    if (page == nullptr || !fits_in_page(exchange.command_offset, 4, page->size)) {
        return fail("invalid host startup protocol");
    }
    return {};
}

Result check_call_slices(const HostCall& call, const std::vector<HostSlice>& slices, const PageTable& pages) {
    for (const HostSlice& slice : slices) {
        const HostPage* page = pages.find(slice.page);
        if (page == nullptr) {
            return fail(fmt::format("host call {} references missing page", call.name));
        }
        if (!fits_in_page(slice.page_offset, slice.size, page->size)) {
            return fail(fmt::format("host call {} exceeds page bounds", call.name));
        }
    }
    return {};
}

Result check_host_calls(const HostExchange& exchange, const PageTable& pages) {
    for (const HostCall& call : exchange.calls) {
        // The order fixes which fault is reported: invocations first, then input and output batch
        // ends, and page lookups only after that. A missing page is hidden behind a bad batch
        // list.
        if (call.invocations == 0) {
            return fail(fmt::format("host call {} has no invocations", call.name));
        }
        if (auto checked = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
            !checked) {
            return checked;
        }
        if (auto checked = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
            !checked) {
            return checked;
        }
        if (auto checked = check_call_slices(call, call.inputs, pages); !checked) {
            return checked;
        }
        if (auto checked = check_call_slices(call, call.outputs, pages); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace

Result validate_host_batch_ends(const HostCall& call, std::string_view direction, std::span<const std::uint32_t> ends,
                                std::size_t slice_count) {
    // `previous` starts at 0, so the first end must be at least 1.
    std::size_t previous = 0;
    for (std::uint32_t value : ends) {
        const auto end = vyx_support::checked_cast<std::size_t>(value);
        // If the conversion yields no value, the end is rejected before it is compared.
        if (!end) {
            return fail("host batch index exceeds usize");
        }
        // Ends must rise strictly and stay within slice_count. With 3 slices, {1, 1, 3} fails at
        // the second 1, {0, 3} fails at 0, and {2, 4} fails at 4.
        if (*end <= previous || *end > slice_count) {
            return fail(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, value));
        }
        previous = *end;
    }
    // The last end must equal the slice count, so every slice is in some batch. An empty list
    // passes only when there are no slices ({} with 3 slices covers 0 of 3).
    if (previous != slice_count) {
        return fail(
            fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, slice_count));
    }
    return {};
}

// Rules run in this order and the first failure is returned. The tile set and the page table built
// along the way are what the later rules check against.
Result validate(const Application& application) {
    VYX_RETURN_IF_ERROR(check_tiles_present(application));
    VYX_RETURN_IF_ERROR(check_config_writes(application));
    VYX_ASSIGN_OR_RETURN(const TileSet tiles, check_tiles(application));
    VYX_RETURN_IF_ERROR(check_profile_plans(application, tiles));
    VYX_RETURN_IF_ERROR(check_debug_symbols(application));
    VYX_RETURN_IF_ERROR(check_debug_regions(application, tiles));
    VYX_RETURN_IF_ERROR(check_bindings(application, tiles));
    VYX_ASSIGN_OR_RETURN(const PageTable pages, check_host_pages(application.host_exchange));
    VYX_RETURN_IF_ERROR(check_startup_protocol(application.host_exchange, pages));
    return check_host_calls(application.host_exchange, pages);
}

}  // namespace vyx_package
