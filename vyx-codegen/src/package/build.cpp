// The package build driver: one finalized tile program per logical tile in,
// a validated application out. `build_tile_program_package` reads as the list
// of its steps; each helper below establishes one of them.
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vyx_codegen/emit.hpp"
#include "vyx_codegen/package.hpp"
#include "vyx_exchange/topology.hpp"
#include "vyx_package.hpp"
#include "walk.hpp"

namespace vyx_codegen {

namespace {

using vyx_package::Segment;

constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;
constexpr const char* generated_code_name = "generated tile programs";

// Returns the error of a failed std::expected from the enclosing function, as
// a PackageBuildError (every module error converts to one).
#define VYX_PACKAGE_TRY(expr)                                                       \
    do {                                                                            \
        if (auto vyx_try_result_ = (expr); !vyx_try_result_) {                      \
            return std::unexpected(PackageBuildError(std::move(vyx_try_result_.error()))); \
        }                                                                           \
    } while (false)

template <class T>
using Result = std::expected<T, PackageBuildError>;

// Step 2: program i is logical tile i, for every tile.
Result<void> check_coverage(std::span<const TileProgram> programs, std::uint16_t execution_tiles) {
    bool covered = programs.size() == execution_tiles;
    for (std::size_t i = 0; covered && i < programs.size(); ++i) {
        covered = programs[i].tile == i;
    }
    if (!covered) {
        return std::unexpected(
            PackageBuildError::invalid("finalized tile programs must cover every K7M0 logical tile in order"));
    }
    return {};
}

// Step 3: every data record names a tile and carries bytes.
Result<void> check_tile_data(std::span<const TileProgramData> data, std::uint16_t execution_tiles) {
    const bool valid = std::ranges::all_of(
        data, [&](const TileProgramData& record) { return record.tile < execution_tiles && !record.data.empty(); });
    if (!valid) {
        return std::unexpected(PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
    }
    return {};
}

// Step 4: the runtime object, compiled (or taken from the artifact cache) and
// parsed once for every link that follows.
Result<std::vector<vyx_elf::ElfObject>> compile_runtime(const vyx_elf::Toolchain& toolchain,
                                                        const std::filesystem::path& runtime_source) {
    auto artifact = toolchain.compile(runtime_source, "static_runtime", {});
    if (!artifact) {
        return std::unexpected(PackageBuildError(std::move(artifact.error())));
    }
    auto bytes = vyx_support::read_file(artifact->object);
    if (!bytes) {
        return std::unexpected(PackageBuildError(bytes.error()));
    }
    auto object = vyx_elf::ElfObject::parse(*bytes);
    if (!object) {
        return std::unexpected(PackageBuildError(vyx_elf::ElfError(std::move(object.error()))));
    }
    std::vector<vyx_elf::ElfObject> objects;
    objects.push_back(std::move(*object));
    return objects;
}

// Step 6: the runtime's own roots and every routine a compute step calls,
// sorted in byte order, each once. The same list as collecting a copy of every
// compute step's symbol and then sorting, without copying each of the
// (typically few distinct) names once per step of every tile.
std::vector<std::string> retained_runtime_symbols(std::span<const TileProgram> programs) {
    std::unordered_set<std::string_view> called;
    for (const TileProgram& program : programs) {
        detail::for_each_compute_symbol(program.steps, [&](const std::string& symbol) { called.insert(symbol); });
    }
    std::vector<std::string> symbols{"vyx_stack_static_complete", "vyx_stack_static_worker_barrier"};
    symbols.insert(symbols.end(), called.begin(), called.end());
    std::ranges::sort(symbols);
    const auto duplicates = std::ranges::unique(symbols);
    symbols.erase(duplicates.begin(), duplicates.end());
    return symbols;
}

// Step 9.4: the data ranges of all tiles, merged where they touch or overlap,
// reserved in ascending order.
Result<void> reserve_tile_data(TileMemoryMap& memory, std::span<const TileProgramData> data) {
    std::vector<MemoryRange> ranges;
    ranges.reserve(data.size());
    for (const TileProgramData& record : data) {
        auto length = vyx_support::checked_cast<std::uint32_t>(record.data.size());
        if (!length) {
            return std::unexpected(PackageBuildError(length.error()));
        }
        const std::uint64_t end = std::uint64_t{record.address} + *length;
        if (end > u32_limit) {
            return std::unexpected(PackageBuildError::invalid("tile data range overflow"));
        }
        ranges.push_back({record.address, static_cast<std::uint32_t>(end)});
    }
    std::ranges::sort(ranges, [](const MemoryRange& a, const MemoryRange& b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    std::vector<MemoryRange> merged;
    for (const MemoryRange& range : ranges) {
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    for (const MemoryRange& range : merged) {
        VYX_PACKAGE_TRY(memory.reserve("tile-program data", range));
    }
    return {};
}

// Step 9.5: the exchange programs of all tiles; rows of different tiles at one
// address share a reservation.
Result<void> reserve_exchange_rows(TileMemoryMap& memory, std::span<const TileProgram> programs) {
    std::map<std::uint32_t, std::uint32_t> rows;
    for (const TileProgram& program : programs) {
        VYX_PACKAGE_TRY(collect_exchange_rows(rows, program.steps));
    }
    for (const auto& [start, end] : rows) {
        VYX_PACKAGE_TRY(memory.reserve("exchange rows", {start, end}));
    }
    return {};
}

// Step 9: the memory every tile has in common.
Result<void> lay_out_common_memory(TileMemoryMap& memory, const vyx_elf::LinkedImage& layout,
                                   std::span<const TileProgramData> data, std::span<const TileProgram> programs) {
    VYX_PACKAGE_TRY(reserve_linked_image(memory, layout, "linked runtime"));
    VYX_PACKAGE_TRY(memory.reserve("host exchange aperture", {host_exchange_aperture_start, runtime_state_start}));
    VYX_PACKAGE_TRY(memory.reserve("runtime state", {runtime_state_start, runtime_state_end}));
    VYX_PACKAGE_TRY(reserve_tile_data(memory, data));
    VYX_PACKAGE_TRY(reserve_exchange_rows(memory, programs));
    return {};
}

CodegenOptions options_at(std::uint32_t code_address) {
    return CodegenOptions{.code_address = code_address,
                          .invocations = 1,
                          .initial_profile_address = std::nullopt,
                          .final_profile_address = std::nullopt};
}

// Step 12: the longest generated code of any tile, emitted at the sizing address.
Result<std::uint32_t> size_generated_code(std::span<const TileProgram> programs, const SymbolMap& symbols,
                                          const HostProgram& host, std::uint32_t sizing_address) {
    const CodegenOptions options = options_at(sizing_address);
    std::uint32_t maximum_bytes = 0;
    for (const TileProgram& program : programs) {
        auto generated = emit(program, symbols, host, options);
        if (!generated) {
            return std::unexpected(PackageBuildError(std::move(generated.error())));
        }
        auto length = vyx_support::checked_cast<std::uint32_t>(generated->bytes.size());
        if (!length) {
            return std::unexpected(PackageBuildError(length.error()));
        }
        maximum_bytes = std::max(maximum_bytes, *length);
    }
    return maximum_bytes;
}

// Step 13: the one code block every tile's generated code is loaded into.
Result<std::uint32_t> allocate_code_block(TileMemoryMap& memory, std::uint32_t end, std::uint32_t maximum_bytes) {
    auto block = memory.allocate(MemoryRequest{.name = generated_code_name,
                                               .bytes = maximum_bytes,
                                               .alignment = 4,
                                               .bounds = {end, runtime_second_region_end},
                                               .end_alignment = 0x4000,
                                               .guard_after = 0});
    if (!block) {
        return std::unexpected(PackageBuildError(block.error()));
    }
    return block->range.start;
}

// Step 14: every program at the shared code address. The block was sized by
// the first pass; code that grew at its final address would run past it.
Result<std::vector<GeneratedProgram>> emit_programs(std::span<const TileProgram> programs, const SymbolMap& symbols,
                                                    const HostProgram& host, std::uint32_t code_address,
                                                    std::uint32_t maximum_bytes) {
    const CodegenOptions options = options_at(code_address);
    std::vector<GeneratedProgram> generated;
    generated.reserve(programs.size());
    for (const TileProgram& program : programs) {
        auto code = emit(program, symbols, host, options);
        if (!code) {
            return std::unexpected(PackageBuildError(std::move(code.error())));
        }
        if (code->bytes.size() > maximum_bytes) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("generated code of logical tile {} grew from at most {} to {} bytes at 0x{:x}",
                            program.tile, maximum_bytes, code->bytes.size(), code_address)));
        }
        generated.push_back(std::move(*code));
    }
    return generated;
}

// Step 15: each data record as a segment of its tile, lists indexed by
// physical tile.
Result<std::vector<std::vector<Segment>>> extra_segments(std::span<const TileProgramData> data,
                                                         const vyx_exchange::Topology& topology,
                                                         std::uint16_t execution_tiles) {
    std::vector<std::vector<Segment>> segments(execution_tiles);
    for (const TileProgramData& record : data) {
        auto physical = topology.physical(record.tile);
        if (!physical) {
            return std::unexpected(PackageBuildError(std::move(physical.error())));
        }
        if (*physical >= segments.size()) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("physical tile {} is outside the {} tile lists", *physical, segments.size())));
        }
        auto size = vyx_support::checked_cast<std::uint32_t>(record.data.size());
        if (!size) {
            return std::unexpected(PackageBuildError(size.error()));
        }
        segments[*physical].push_back(
            Segment{.address = record.address, .memory_size = *size, .data = record.data, .flags = 3});
    }
    return segments;
}

// Step 17: every tile's image around its own runtime link, in logical order.
Result<std::vector<vyx_package::TileImage>> build_tiles(const vyx_exchange::Topology& topology,
                                                        std::uint16_t execution_tiles,
                                                        std::span<const GeneratedProgram> generated,
                                                        std::span<const std::vector<Segment>> extra,
                                                        const TileBuildContext& context) {
    std::vector<vyx_package::TileImage> tiles;
    tiles.reserve(execution_tiles);
    for (std::uint16_t logical = 0; logical < execution_tiles; ++logical) {
        auto physical = topology.physical(logical);
        if (!physical) {
            return std::unexpected(PackageBuildError(std::move(physical.error())));
        }
        if (*physical >= extra.size()) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("physical tile {} is outside the {} tile lists", *physical, extra.size())));
        }
        auto tile = build_tile(*physical, logical, generated[logical], extra[*physical], context);
        if (!tile) {
            return std::unexpected(std::move(tile.error()));
        }
        tiles.push_back(std::move(*tile));
    }
    return tiles;
}

// Step 21: each tile's generated code and exchange rows, in logical order.
Result<void> add_generated_debug_maps(vyx_package::Application& application, const vyx_exchange::Topology& topology,
                                      std::span<const GeneratedProgram> generated, std::uint32_t code_address) {
    std::size_t regions = application.debug_regions.size();
    for (const GeneratedProgram& program : generated) {
        regions += 1 + program.exchange_rows.size();
    }
    application.debug_regions.reserve(regions);
    for (std::size_t index = 0; index < generated.size(); ++index) {
        auto logical = vyx_support::checked_cast<std::uint16_t>(index);
        if (!logical) {
            return std::unexpected(PackageBuildError(logical.error()));
        }
        auto physical = topology.physical(*logical);
        if (!physical) {
            return std::unexpected(PackageBuildError(std::move(physical.error())));
        }
        VYX_PACKAGE_TRY(add_generated_debug_map(application, *physical, code_address, generated[index]));
    }
    return {};
}

// Step 22: the runtime's completion word, read from physical tile 0.
vyx_package::Binding completion_binding() {
    return vyx_package::Binding{
        .name = "completion",
        .dtype = "u32",
        .shape = {1},
        .slices = {vyx_package::RegionSlice{
            .tile = 0, .tile_address = runtime_completion_address, .file_offset = 0, .size = 4}}};
}

}  // namespace

Result<vyx_package::Application> build_tile_program_package(std::span<const TileProgram> programs,
                                                            std::span<const TileProgramData> data,
                                                            const vyx_elf::Toolchain& toolchain,
                                                            const std::filesystem::path& runtime_source) {
    // 1. The K7M0 topology and its tile count.
    const vyx_exchange::Topology topology = vyx_exchange::Topology::k7m0();
    auto execution_tiles = vyx_support::checked_cast<std::uint16_t>(topology.tile_count());
    if (!execution_tiles) {
        return std::unexpected(PackageBuildError(execution_tiles.error()));
    }
    // 2, 3. The inputs, checked before anything is compiled.
    VYX_PACKAGE_TRY(check_coverage(programs, *execution_tiles));
    VYX_PACKAGE_TRY(check_tile_data(data, *execution_tiles));
    // 4. The compiled runtime.
    auto objects = compile_runtime(toolchain, runtime_source);
    if (!objects) {
        return std::unexpected(std::move(objects.error()));
    }
    // 5. No kernels beyond the runtime.
    const KernelBuildPlan kernel_plan;
    // 6. The symbols every link keeps.
    const std::vector<std::string> retained = retained_runtime_symbols(programs);
    // 7. The layout link: the runtime's placement and addresses for all tiles.
    auto externals = runtime_symbols(0, 0, 0);
    if (!externals) {
        return std::unexpected(std::move(externals.error()));
    }
    auto layout = link_runtime(*objects, std::move(*externals), kernel_plan, retained);
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    const SymbolMap symbols(layout->symbols.begin(), layout->symbols.end());
    // 8. Where the runtime ends.
    auto end = linked_end(*layout);
    if (!end) {
        return std::unexpected(std::move(end.error()));
    }
    // 9. The common memory map.
    TileMemoryMap memory;
    VYX_PACKAGE_TRY(lay_out_common_memory(memory, *layout, data, programs));
    // 10. The address the code is sized at.
    auto sizing_address =
        memory.next_free(*end, {tile_memory_start, runtime_second_region_end}, 8, generated_code_name);
    if (!sizing_address) {
        return std::unexpected(PackageBuildError(sizing_address.error()));
    }
    // 11. No host phases.
    const HostProgram host;
    // 12. Sizing pass.
    auto maximum_bytes = size_generated_code(programs, symbols, host, *sizing_address);
    if (!maximum_bytes) {
        return std::unexpected(std::move(maximum_bytes.error()));
    }
    // 13. The shared code address.
    auto code_address = allocate_code_block(memory, *end, *maximum_bytes);
    if (!code_address) {
        return std::unexpected(std::move(code_address.error()));
    }
    // 14. Final emission.
    auto generated = emit_programs(programs, symbols, host, *code_address, *maximum_bytes);
    if (!generated) {
        return std::unexpected(std::move(generated.error()));
    }
    // 15. Extra segments per physical tile.
    auto extra = extra_segments(data, topology, *execution_tiles);
    if (!extra) {
        return std::unexpected(std::move(extra.error()));
    }
    // 16. What every tile build shares.
    const TileBuildContext context{.objects = *objects,
                                   .kernel_plan = kernel_plan,
                                   .retained_runtime = retained,
                                   .code_address = *code_address,
                                   .host_staging_address = 0};
    // 17. Every tile's image.
    auto tiles = build_tiles(topology, *execution_tiles, *generated, *extra, context);
    if (!tiles) {
        return std::unexpected(std::move(tiles.error()));
    }
    // 18. Ascending physical order.
    std::ranges::sort(*tiles, {}, &vyx_package::TileImage::physical_tile);
    // 19. The application around the images.
    vyx_package::Application application;
    application.tiles = std::move(*tiles);
    // 20, 21. Debug maps: the runtime for all tiles, then each tile's code.
    VYX_PACKAGE_TRY(add_linked_debug_map(application, *layout));
    VYX_PACKAGE_TRY(add_generated_debug_maps(application, topology, *generated, *code_address));
    // 22. The completion output.
    application.outputs.push_back(completion_binding());
    // 23. The final check.
    VYX_PACKAGE_TRY(vyx_package::validate(application));
    // 24.
    return application;
}

}  // namespace vyx_codegen
