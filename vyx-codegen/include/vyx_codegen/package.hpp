// Package building: tile programs in, a validated application out. The
// build's steps are the module's own (src/package/package_steps.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "vyx_codegen/package_error.hpp"
#include "vyx_codegen/program.hpp"
#include "vyx_elf/toolchain.hpp"
#include "vyx_package/application.hpp"
#include "vyx_support/io.hpp"

namespace vyx_codegen {

// Extra contents for one tile's memory.
struct TileProgramData {
    vyx_support::Bytes data;    // not empty
    std::uint32_t address = 0;  // tile address of the first byte
    std::uint16_t tile = 0;     // logical tile, below the tile count
    friend bool operator==(const TileProgramData&, const TileProgramData&) = default;
};

// One finalized program per K7M0 logical tile, in logical order, plus extra
// tile data, become a validated application. Compiles `runtime_source` with
// `toolchain` (through its artifact cache). Inputs are only read.
std::expected<vyx_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data, const vyx_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

}  // namespace vyx_codegen
