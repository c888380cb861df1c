// The parts of tile image assembly that the package build driver calls
// directly, so that a tile's generated code moves into its image instead of
// being copied, and its debug map is written from the sizes kept beforehand.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vyx_codegen/package.hpp"

namespace vyx_codegen::detail {

// build_tile with the generated code handed over: `code` becomes the image's
// code segment.
std::expected<vyx_package::TileImage, PackageBuildError> assemble_tile(
    std::uint32_t physical_tile, std::uint32_t logical_tile, vyx_support::Bytes code,
    std::span<const PlacedExchangeRow> exchange_rows, std::span<const vyx_package::Segment> host_segments,
    const TileBuildContext& context);

// add_generated_debug_map for code of `code_size` bytes.
std::expected<void, PackageBuildError> add_generated_regions(vyx_package::Application& application,
                                                             std::uint32_t physical_tile, std::uint32_t code_address,
                                                             std::size_t code_size,
                                                             std::span<const PlacedExchangeRow> exchange_rows);

}  // namespace vyx_codegen::detail
