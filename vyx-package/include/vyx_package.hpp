// The application package: the loadable application model, its structural
// validation and the flattening of one tile's segments into its memory image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vyx_hw/transport.hpp"
#include "vyx_package/application.hpp"
#include "vyx_package/error.hpp"

namespace vyx_package {

// Checks every structural rule in a fixed order; the first rule that fails is
// returned. Reads the application only.
std::expected<void, PackageError> validate(const Application& application);

// Checks that `ends` partitions `slice_count` host slices of `call` into
// batches: strictly increasing, at least 1, the last equal to `slice_count`.
// `direction` ("input" or "output") names the list in messages.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           std::span<const std::uint32_t> ends,
                                                           std::size_t slice_count);

// The contiguous memory image of the first tile numbered `physical_tile`,
// starting at its lowest segment address; gaps and the parts of segments past
// their data are zero. Segments that break the tile rules of `validate`
// (outside tile memory, data longer than memory_size, overlapping) are
// rejected, so the image never exceeds the tile memory window.
std::expected<Bytes, PackageError> tile_image(const Application& application, std::uint32_t physical_tile);
// The same image for a tile the caller already holds.
std::expected<Bytes, PackageError> tile_image(const TileImage& tile);

// The same image described instead of built, for callers that copy it on
// anyway: its size, and the data of the segments at their offsets in it, in
// address order; every other byte is zero. Checked and logged as
// `tile_image`; the pieces view the tile's segments.
struct TileImagePiece {
    std::uint32_t offset = 0;
    std::span<const std::uint8_t> data;
};
struct TileImageLayout {
    std::uint32_t size = 0;
    std::vector<TileImagePiece> pieces;
};
std::expected<TileImageLayout, PackageError> tile_image_layout(const TileImage& tile);

}  // namespace vyx_package
