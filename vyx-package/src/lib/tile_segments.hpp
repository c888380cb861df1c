// The rules one tile's segments must meet, shared by validation and by image
// extraction so that an image is only ever built from segments that lie in
// tile memory, hold no more data than they occupy and do not overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vyx_package/application.hpp"
#include "vyx_package/error.hpp"

namespace vyx_package::detail {

// The memory [address, end) a segment of the checked tile occupies.
struct SegmentSpan {
    std::uint32_t address;
    std::uint32_t end;
    const Segment* segment;
};

// Checks every segment of `tile` against the tile memory window and then the
// occupied ones for overlap. `scratch` must hold at least as many entries as
// the tile has segments; on success its first N entries (N returned) are the
// segments with a non-zero memory_size, sorted by address and then end.
std::expected<std::size_t, PackageError> check_tile_segments(const TileImage& tile, std::span<SegmentSpan> scratch);

}  // namespace vyx_package::detail
