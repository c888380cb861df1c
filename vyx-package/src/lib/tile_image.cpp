// Flattening one tile's segments into the contiguous image the loader streams
// to the tile. The segments are checked against the tile rules first, so they
// lie in tile memory, carry no more data than they occupy and do not overlap;
// the image is then reserved once at its final size and written front to back
// in address order, every byte once: zeros for gaps and data tails, a plain
// copy for data.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tile_segments.hpp"
#include "vyx_package.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/try.hpp"

namespace vyx_package {

namespace {

// Segment lists up to this length are sorted on the stack; tiles built by the
// package builder have about eight.
constexpr std::size_t kInlineSegments = 32;

}  // namespace

std::expected<Bytes, PackageError> tile_image(const Application& application, std::uint32_t physical_tile) {
    const auto tile = std::ranges::find(application.tiles, physical_tile, &TileImage::physical_tile);
    if (tile == application.tiles.end()) {
        return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
    }
    return tile_image(*tile);
}

std::expected<TileImageLayout, PackageError> tile_image_layout(const TileImage& image_tile) {
    const TileImage* tile = &image_tile;
    const std::uint32_t physical_tile = tile->physical_tile;
    if (tile->segments.empty()) {
        return std::unexpected(PackageError::invalid("tile has no loadable segments"));
    }

    std::array<detail::SegmentSpan, kInlineSegments> inline_scratch;
    std::vector<detail::SegmentSpan> heap_scratch;
    std::span<detail::SegmentSpan> scratch(inline_scratch);
    if (tile->segments.size() > kInlineSegments) {
        heap_scratch.resize(tile->segments.size());
        scratch = heap_scratch;
    }
    VYX_ASSIGN_OR_RETURN(const std::size_t occupied, detail::check_tile_segments(*tile, scratch));
    const std::span<const detail::SegmentSpan> spans = scratch.first(occupied);

    // Every segment lies in the tile memory window, so neither value can wrap
    // and the image is at most the window's size.
    const std::uint32_t load_base = std::ranges::min_element(tile->segments, {}, &Segment::address)->address;
    std::uint32_t image_size = 0;
    for (const Segment& segment : tile->segments) {
        image_size = std::max(image_size, segment.address - load_base + segment.memory_size);
    }

    VYX_LOG(vyx_support::log::Level::Trace, "vyx_package", "reconstructing tile image",
            {"physical_tile", physical_tile}, {"load_base", fmt::format("0x{:x}", load_base)},
            {"image_bytes", image_size});

    // Zero-sized segments carry no data and are not among the spans.
    TileImageLayout layout{image_size, {}};
    layout.pieces.reserve(spans.size());
    for (const detail::SegmentSpan& span : spans) {
        if (!span.segment->data.empty()) {
            layout.pieces.push_back({span.address - load_base, span.segment->data});
        }
    }
    return layout;
}

std::expected<Bytes, PackageError> tile_image(const TileImage& tile) {
    VYX_ASSIGN_OR_RETURN(const TileImageLayout layout, tile_image_layout(tile));
    Bytes image;
    image.reserve(layout.size);
    for (const TileImagePiece& piece : layout.pieces) {
        image.resize(piece.offset);
        image.insert(image.end(), piece.data.begin(), piece.data.end());
    }
    image.resize(layout.size);
    return image;
}

}  // namespace vyx_package
