// The tile memory map. The free list is a vector sorted by start; since its
// ranges are disjoint, the one free range that can hold a fixed range is
// found by binary search, and a claim splits it in place, so the list stays
// sorted without re-sorting.
#include "vyx_codegen/memory.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "vyx_hw/transport.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

// Upper bound for the overflow checks in align_up and allocate.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<MemoryLayoutError> invalid_request(std::string_view name) {
    return std::unexpected(MemoryLayoutError(MemoryLayoutError::Invalid{std::string(name)}));
}

}  // namespace

// The final branch handles the one alternative that is neither Invalid nor Overlap, and it reports
// a byte count.
std::string MemoryLayoutError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Invalid>) {
                return fmt::format("invalid tile-memory request for {}", e.name);
            } else if constexpr (std::is_same_v<E, Overlap>) {
                return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", e.name,
                                   e.start, e.end);
            } else {
                return fmt::format("no tile-memory range can satisfy {} ({} bytes)", e.name, e.bytes);
            }
        },
        kind_);
}

// Ranges are half-open: every check below treats end as excluded.
TileMemoryMap::TileMemoryMap() : free_{MemoryRange{vyx_hw::TILE_MEMORY_BASE, vyx_hw::TILE_MEMORY_END}} {}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::align_up(std::uint32_t value, std::uint32_t alignment,
                                                                        std::string_view name) {
    // alignment - 1 wraps to u32_max for 0; callers pass powers of two only.
    const std::uint32_t mask = alignment - 1u;
    // Rejects any value whose rounded result would not fit in 32 bits; for powers of two, 0u -
    // alignment equals ~mask, so 0x1001 with alignment 8 becomes 0x1008.
    if (value > u32_max - mask) {
        return invalid_request(name);
    }
    return (value + mask) & (0u - alignment);
}

// The caller must ensure that allocation.reserved lies inside free_[index]; the free range is
// split into its remainder before and after the claim.
const MemoryAllocation& TileMemoryMap::take(std::size_t index, MemoryAllocation allocation) {
    // Copied by value, because the slot is overwritten before f.end is read again.
    const MemoryRange f = free_[index];
    const MemoryRange taken = allocation.reserved;
    const bool keep_before = f.start < taken.start;
    const bool keep_after = taken.end < f.end;
    const auto at = free_.begin() + static_cast<std::ptrdiff_t>(index);
    if (keep_before && keep_after) {
        *at = MemoryRange{f.start, taken.start};
        // The upper remainder sits between the lower one and the next free range, so inserting it
        // right after keeps the list sorted; for example, taking 0x200..0x300 from 0x100..0x400
        // leaves 0x100..0x200 and 0x300..0x400.
        free_.insert(at + 1, MemoryRange{taken.end, f.end});
    } else if (keep_before) {
        *at = MemoryRange{f.start, taken.start};
    } else if (keep_after) {
        *at = MemoryRange{taken.end, f.end};
    } else {
        free_.erase(at);
    }
    allocations_.push_back(std::move(allocation));
    return allocations_.back();
}

// Claims exactly `range`, with payload equal to reserved; it fails with Overlap unless the whole
// range is free.
std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string name, MemoryRange range) {
    if (range.start >= range.end) {
        return invalid_request(name);
    }
    // The only candidate is the last free range starting at or before range.start.
    const auto after = std::ranges::upper_bound(free_, range.start, {}, &MemoryRange::start);
    // If no free range starts at or before range.start, or that range ends before range.end, some
    // part of the request is already taken.
    if (after == free_.begin() || range.end > std::prev(after)->end) {
        return std::unexpected(MemoryLayoutError(MemoryLayoutError::Overlap{std::move(name), range.start, range.end}));
    }
    const auto index = static_cast<std::size_t>(std::prev(after) - free_.begin());
    return take(index, MemoryAllocation{std::move(name), range, range});
}

// First fit in address order; the reserved range extends the payload by guard_after and is rounded
// up to end_alignment.
std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
    // has_single_bit also rejects an alignment of zero.
    if (request.bytes == 0 || !std::has_single_bit(request.alignment) || !std::has_single_bit(request.end_alignment) ||
        request.bounds.start >= request.bounds.end) {
        return invalid_request(request.name);
    }
    for (std::size_t index = 0; index < free_.size(); ++index) {
        const MemoryRange f = free_[index];
        // An alignment overflow ends the search with Invalid instead of moving on to the next
        // range.
        VYX_ASSIGN_OR_RETURN(const std::uint32_t start,
                             align_up(std::max(f.start, request.bounds.start), request.alignment, request.name));
        if (start > u32_max - request.bytes) {
            continue;
        }
        const std::uint32_t payload_end = start + request.bytes;
        if (payload_end > u32_max - request.guard_after) {
            continue;
        }
        VYX_ASSIGN_OR_RETURN(const std::uint32_t reserved_end,
                             align_up(payload_end + request.guard_after, request.end_alignment, request.name));
        // The start is already at or above both f.start and bounds.start, so only the end needs
        // checking against both limits.
        if (reserved_end > std::min(f.end, request.bounds.end)) {
            continue;
        }
        // start >= f.start and reserved_end <= f.end: the claim lies inside f.
        return take(index, MemoryAllocation{request.name, MemoryRange{start, payload_end},
                                            MemoryRange{start, reserved_end}});
    }
    return std::unexpected(MemoryLayoutError(MemoryLayoutError::OutOfMemory{request.name, request.bytes}));
}

// Finds the lowest aligned free address at or after `start` inside `bounds` and reserves nothing;
// if aligning overflows, that range is skipped.
std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(std::uint32_t start, MemoryRange bounds,
                                                                        std::uint32_t alignment,
                                                                        std::string_view name) const {
    if (!std::has_single_bit(alignment)) {
        return invalid_request(name);
    }
    for (const MemoryRange& f : free_) {
        const std::uint32_t s = std::max(f.start, bounds.start);
        const std::uint32_t e = std::min(f.end, bounds.end);
        if (s >= e) {
            continue;
        }
        const auto a = align_up(std::max(s, start), alignment, name);
        if (a && *a < e) {
            return *a;
        }
    }
    // Reported as a request for one byte.
    return std::unexpected(MemoryLayoutError(MemoryLayoutError::OutOfMemory{std::string(name), 1}));
}

// Free ranges clipped to `bounds`, in ascending order; empty intersections are dropped.
std::vector<std::pair<std::uint32_t, std::uint32_t>> TileMemoryMap::free_ranges(MemoryRange bounds) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clipped;
    for (const MemoryRange& f : free_) {
        const std::uint32_t s = std::max(f.start, bounds.start);
        const std::uint32_t e = std::min(f.end, bounds.end);
        if (s < e) {
            clipped.emplace_back(s, e);
        }
    }
    return clipped;
}

}  // namespace vyx_codegen
