// Bookkeeping of one tile memory layout: the sorted list of free byte ranges
// of the allocatable memory and a record of every named claim. Regions are
// claimed at fixed addresses (reserve) or placed first-fit with alignment and
// guard rules (allocate). Every failure names the region and leaves the map
// unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyx_hw/transport.hpp"
#include "vyx_support/error.hpp"

namespace vyx_codegen {

// The static runtime's fixed places in every tile: its code and the first
// region up to runtime_first_region_start, the host exchange aperture, the
// runtime state, and the second region's end.
inline constexpr std::uint32_t runtime_first_region_start = 0x4C018;
inline constexpr std::uint32_t host_exchange_aperture_start = 0x50000;
inline constexpr std::uint32_t runtime_state_start = 0x58000;
inline constexpr std::uint32_t runtime_state_end = 0x5C000;
inline constexpr std::uint32_t runtime_second_region_end = 0x80000;

// A half-open byte range start..end.
struct MemoryRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

struct MemoryAllocation {
    std::string name;
    MemoryRange range;     // the bytes asked for
    MemoryRange reserved;  // range plus guard bytes and end alignment
    friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

struct MemoryRequest {
    std::string name;
    std::uint32_t bytes = 0;          // nonzero
    std::uint32_t alignment = 1;      // power of two, of the start
    MemoryRange bounds;               // the region lies inside; start below end
    std::uint32_t end_alignment = 1;  // power of two, of the reserved end
    std::uint32_t guard_after = 0;    // free bytes kept after the payload
};

class MemoryLayoutError final : public vyx_support::Error {
public:
    // "invalid tile-memory request for {}"
    struct Invalid {
        std::string name;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    // "tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation"
    struct Overlap {
        std::string name;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        friend bool operator==(const Overlap&, const Overlap&) = default;
    };
    // "no tile-memory range can satisfy {} ({} bytes)"
    struct OutOfMemory {
        std::string name;
        std::uint32_t bytes = 0;
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };
    using Kind = std::variant<Invalid, Overlap, OutOfMemory>;

    MemoryLayoutError(Invalid e) : kind_(std::move(e)) {}
    MemoryLayoutError(Overlap e) : kind_(std::move(e)) {}
    MemoryLayoutError(OutOfMemory e) : kind_(std::move(e)) {}

    const Kind& kind() const { return kind_; }
    std::string message() const override;

    friend bool operator==(const MemoryLayoutError& a, const MemoryLayoutError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

class TileMemoryMap {
public:
    // One free range, vyx_hw::TILE_MEMORY_BASE..TILE_MEMORY_END, and no allocations.
    TileMemoryMap();

    // Claims exactly `range`; Invalid if empty, Overlap unless one free range holds it.
    std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string name, MemoryRange range);
    // First-fit placement of a request.
    std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);
    // The lowest free address >= start, aligned, inside bounds; the map is not changed.
    std::expected<std::uint32_t, MemoryLayoutError> next_free(std::uint32_t start, MemoryRange bounds,
                                                              std::uint32_t alignment, std::string_view name) const;
    // The free ranges clipped to bounds, empty ones left out, in address order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> free_ranges(MemoryRange bounds) const;

    // The smallest multiple of alignment (a power of two) not below value, or Invalid(name).
    static std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value, std::uint32_t alignment,
                                                                    std::string_view name);

    const std::vector<MemoryRange>& free() const { return free_; }
    const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

private:
    // Takes range out of free_[index], which holds it, and records the claim.
    const MemoryAllocation& take(std::size_t index, MemoryAllocation allocation);

    std::vector<MemoryRange> free_;  // disjoint, sorted by start
    std::vector<MemoryAllocation> allocations_;
};

}  // namespace vyx_codegen
