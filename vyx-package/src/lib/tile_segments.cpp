// Segment window and overlap rules of one tile.
#include "tile_segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "vyx_hw/transport.hpp"
#include "vyx_package.hpp"

namespace vyx_package::detail {

// The caller sizes `scratch`; validation allocates one buffer as large as the biggest tile's
// segment list, which meets the assert for every tile.
std::expected<std::size_t, PackageError> check_tile_segments(const TileImage& tile, std::span<SegmentSpan> scratch) {
    assert(scratch.size() >= tile.segments.size());
    std::size_t occupied = 0;
    for (const Segment& segment : tile.segments) {
        // The sum is formed in 64 bits so it cannot wrap: address 0xFFFFFFF0 with size 0x10 gives
        // 0x1'0000'0000 and is caught here, where a 32-bit sum would give 0.
        const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
        if (end > 0xFFFF'FFFFu) {
            return std::unexpected(PackageError::invalid("segment address overflow"));
        }
        // Only `end` is compared with the upper bound, so a zero-sized segment placed exactly at
        // the window's end passes. Data may be shorter than memory_size but never longer.
        if (segment.address < vyx_hw::TILE_MEMORY_BASE || end > vyx_hw::TILE_MEMORY_END || segment.data.size() > segment.memory_size) {
            return std::unexpected(PackageError::invalid(
                fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                            tile.physical_tile, segment.address, end, segment.memory_size, segment.data.size())));
        }
        // Zero-sized segments are still checked against the rules above, but they take no place in
        // the overlap check, so one lying inside another segment is accepted.
        if (segment.memory_size != 0) {
            scratch[occupied++] = SegmentSpan{segment.address, static_cast<std::uint32_t>(end), &segment};
        }
    }

    const std::span<SegmentSpan> spans = scratch.first(occupied);
    std::ranges::sort(spans, [](const SegmentSpan& a, const SegmentSpan& b) {
        // Equal addresses are ordered by end, so the shorter span comes first. Two non-empty spans
        // at one address then always compare as overlapping.
        return a.address != b.address ? a.address < b.address : a.end < b.end;
    });
    // Sorted by address, any overlap shows up between neighbours.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const SegmentSpan& a = spans[i - 1];
        const SegmentSpan& b = spans[i];
        // Ends are exclusive, so touching spans, where b.address equals a.end, are allowed.
        if (b.address < a.end) {
            return std::unexpected(
                PackageError::invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                                  tile.physical_tile, a.address, a.end, b.address, b.end)));
        }
    }
    return occupied;
}

}  // namespace vyx_package::detail
