// The package build driver: one finalized tile program per logical tile in,
// a validated application out. `build_tile_program_package` reads as the list
// of its steps; each helper below establishes one of them.
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "package_steps.hpp"
#include "vyx_codegen/emit.hpp"
#include "vyx_exchange/topology.hpp"
#include "vyx_package.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

using vyx_package::Segment;

constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;
constexpr const char* generated_code_name = "generated tile programs";

template <class T>
using Result = std::expected<T, PackageBuildError>;

// The K7M0 tile count, which every tile list below is sized by.
Result<std::uint16_t> execution_tile_count(const vyx_exchange::Topology& topology) {
    VYX_ASSIGN_OR_RETURN(const std::uint16_t tiles, vyx_support::checked_cast<std::uint16_t>(topology.tile_count()));
    return tiles;
}

// Program i is logical tile i, for every tile.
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

// Every data record names a tile and carries bytes.
Result<void> check_tile_data(std::span<const TileProgramData> data, std::uint16_t execution_tiles) {
    const bool valid = std::ranges::all_of(
        data, [&](const TileProgramData& record) { return record.tile < execution_tiles && !record.data.empty(); });
    if (!valid) {
        return std::unexpected(PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
    }
    return {};
}

// The runtime object, compiled (or taken from the artifact cache) and
// parsed once for every link that follows.
Result<std::vector<vyx_elf::ElfObject>> compile_runtime(const vyx_elf::Toolchain& toolchain,
                                                        const std::filesystem::path& runtime_source) {
    VYX_ASSIGN_OR_RETURN(const auto artifact, toolchain.compile(runtime_source, "static_runtime", {}));
    VYX_ASSIGN_OR_RETURN(const vyx_support::Bytes bytes, vyx_support::read_file(artifact.object));
    auto object = vyx_elf::ElfObject::parse(bytes);
    if (!object) {
        return std::unexpected(vyx_elf::ElfError(std::move(object.error())));
    }
    std::vector<vyx_elf::ElfObject> objects;
    objects.push_back(std::move(*object));
    return objects;
}

// The runtime's own roots and every routine a compute step calls,
// sorted in byte order, each once. The same list as collecting a copy of every
// compute step's symbol and then sorting, without copying each of the
// (typically few distinct) names once per step of every tile.
std::vector<std::string> retained_runtime_symbols(std::span<const TileProgram> programs) {
    std::unordered_set<std::string_view> called;
    for (const TileProgram& program : programs) {
        for_each_compute_symbol(program.steps, [&](const std::string& symbol) { called.insert(symbol); });
    }
    std::vector<std::string> symbols{"vyx_stack_static_complete", "vyx_stack_static_worker_barrier"};
    symbols.insert(symbols.end(), called.begin(), called.end());
    std::ranges::sort(symbols);
    const auto duplicates = std::ranges::unique(symbols);
    symbols.erase(duplicates.begin(), duplicates.end());
    return symbols;
}

// The layout link, which places the runtime and gives the addresses
// of its routines for all tiles (the per-tile values are zero here).
Result<vyx_elf::LinkedImage> link_layout(vyx_elf::LinkSession& links, const KernelBuildPlan& kernel_plan,
                                         std::span<const std::string> retained) {
    VYX_ASSIGN_OR_RETURN(RuntimeSymbols externals, runtime_symbols(0, 0, 0));
    return link_runtime(links, std::move(externals), kernel_plan, retained);
}

// The data ranges of all tiles, merged where they touch or overlap,
// reserved in ascending order.
Result<void> reserve_tile_data(TileMemoryMap& memory, std::span<const TileProgramData> data) {
    std::vector<MemoryRange> ranges;
    ranges.reserve(data.size());
    for (const TileProgramData& record : data) {
        VYX_ASSIGN_OR_RETURN(const std::uint32_t length, vyx_support::checked_cast<std::uint32_t>(record.data.size()));
        const std::uint64_t end = std::uint64_t{record.address} + length;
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
        VYX_RETURN_IF_ERROR(memory.reserve("tile-program data", range));
    }
    return {};
}

// The exchange programs of all tiles; rows of different tiles at one
// address share a reservation.
Result<void> reserve_exchange_rows(TileMemoryMap& memory, std::span<const TileProgram> programs) {
    std::map<std::uint32_t, std::uint32_t> rows;
    for (const TileProgram& program : programs) {
        VYX_RETURN_IF_ERROR(collect_exchange_rows(rows, program.steps));
    }
    for (const auto& [start, end] : rows) {
        VYX_RETURN_IF_ERROR(memory.reserve("exchange rows", {start, end}));
    }
    return {};
}

// The memory every tile has in common.
Result<void> lay_out_common_memory(TileMemoryMap& memory, const vyx_elf::LinkedImage& layout,
                                   std::span<const TileProgramData> data, std::span<const TileProgram> programs) {
    VYX_RETURN_IF_ERROR(reserve_linked_image(memory, layout, "linked runtime"));
    VYX_RETURN_IF_ERROR(memory.reserve("host exchange aperture", {host_exchange_aperture_start, runtime_state_start}));
    VYX_RETURN_IF_ERROR(memory.reserve("runtime state", {runtime_state_start, runtime_state_end}));
    VYX_RETURN_IF_ERROR(reserve_tile_data(memory, data));
    VYX_RETURN_IF_ERROR(reserve_exchange_rows(memory, programs));
    return {};
}

// The first free address after the runtime where code could start.
Result<std::uint32_t> sizing_address(const TileMemoryMap& memory, std::uint32_t runtime_end) {
    VYX_ASSIGN_OR_RETURN(const std::uint32_t address,
                         memory.next_free(runtime_end, {vyx_hw::TILE_MEMORY_BASE, runtime_second_region_end}, 8,
                                          generated_code_name));
    return address;
}

CodegenOptions options_at(std::uint32_t code_address) {
    return CodegenOptions{.code_address = code_address,
                          .invocations = 1,
                          .initial_profile_address = std::nullopt,
                          .final_profile_address = std::nullopt};
}

// The longest generated code of any tile, emitted at the sizing address.
Result<std::uint32_t> size_generated_code(std::span<const TileProgram> programs, const SymbolMap& symbols,
                                          const HostProgram& host, std::uint32_t sizing_address) {
    const CodegenOptions options = options_at(sizing_address);
    std::uint32_t maximum_bytes = 0;
    for (const TileProgram& program : programs) {
        VYX_ASSIGN_OR_RETURN(const GeneratedProgram generated, emit(program, symbols, host, options));
        VYX_ASSIGN_OR_RETURN(const std::uint32_t length,
                             vyx_support::checked_cast<std::uint32_t>(generated.bytes.size()));
        maximum_bytes = std::max(maximum_bytes, length);
    }
    return maximum_bytes;
}

// The one code block every tile's generated code is loaded into.
Result<std::uint32_t> allocate_code_block(TileMemoryMap& memory, std::uint32_t end, std::uint32_t maximum_bytes) {
    VYX_ASSIGN_OR_RETURN(const MemoryAllocation block,
                         memory.allocate(MemoryRequest{.name = generated_code_name,
                                                       .bytes = maximum_bytes,
                                                       .alignment = 4,
                                                       .bounds = {end, runtime_second_region_end},
                                                       .end_alignment = 0x4000,
                                                       .guard_after = 0}));
    return block.range.start;
}

// Every program at the shared code address. The block was sized by
// the first pass; code that grew at its final address would run past it.
Result<std::vector<GeneratedProgram>> emit_programs(std::span<const TileProgram> programs, const SymbolMap& symbols,
                                                    const HostProgram& host, std::uint32_t code_address,
                                                    std::uint32_t maximum_bytes) {
    const CodegenOptions options = options_at(code_address);
    std::vector<GeneratedProgram> generated;
    generated.reserve(programs.size());
    for (const TileProgram& program : programs) {
        VYX_ASSIGN_OR_RETURN(GeneratedProgram code, emit(program, symbols, host, options));
        if (code.bytes.size() > maximum_bytes) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("generated code of logical tile {} grew from at most {} to {} bytes at 0x{:x}",
                            program.tile, maximum_bytes, code.bytes.size(), code_address)));
        }
        generated.push_back(std::move(code));
    }
    return generated;
}

// Each data record as a segment of its tile, lists indexed by
// physical tile.
Result<std::vector<std::vector<Segment>>> extra_segments(std::span<const TileProgramData> data,
                                                         const vyx_exchange::Topology& topology,
                                                         std::uint16_t execution_tiles) {
    std::vector<std::vector<Segment>> segments(execution_tiles);
    for (const TileProgramData& record : data) {
        VYX_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(record.tile));
        if (physical >= segments.size()) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("physical tile {} is outside the {} tile lists", physical, segments.size())));
        }
        VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(record.data.size()));
        segments[physical].push_back(Segment{.address = record.address,
                                             .memory_size = size,
                                             .data = record.data,
                                             .flags = vyx_package::SEGMENT_FLAGS_DATA});
    }
    return segments;
}

// Every tile's image around its own runtime link, in logical order.
// Each tile's code moves into its image; its size stays behind for the
// debug map.
Result<std::vector<vyx_package::TileImage>> build_tiles(const vyx_exchange::Topology& topology,
                                                        std::uint16_t execution_tiles,
                                                        std::span<GeneratedProgram> generated,
                                                        std::span<const std::vector<Segment>> extra,
                                                        const TileBuildContext& context,
                                                        std::vector<std::size_t>& code_sizes) {
    std::vector<vyx_package::TileImage> tiles;
    tiles.reserve(execution_tiles);
    code_sizes.reserve(execution_tiles);
    for (std::uint16_t logical = 0; logical < execution_tiles; ++logical) {
        VYX_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(logical));
        if (physical >= extra.size()) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("physical tile {} is outside the {} tile lists", physical, extra.size())));
        }
        GeneratedProgram& program = generated[logical];
        code_sizes.push_back(program.bytes.size());
        VYX_ASSIGN_OR_RETURN(vyx_package::TileImage tile,
                             build_tile(physical, logical, std::move(program.bytes), program.exchange_rows,
                                        extra[physical], context));
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

// The application around the images, in ascending physical order.
vyx_package::Application application_of(std::vector<vyx_package::TileImage> tiles) {
    std::ranges::sort(tiles, {}, &vyx_package::TileImage::physical_tile);
    vyx_package::Application application;
    application.tiles = std::move(tiles);
    return application;
}

// Each tile's generated code and exchange rows, in logical order.
Result<void> add_generated_debug_maps(vyx_package::Application& application, const vyx_exchange::Topology& topology,
                                      std::span<const GeneratedProgram> generated,
                                      std::span<const std::size_t> code_sizes, std::uint32_t code_address) {
    std::size_t regions = application.debug_regions.size();
    for (const GeneratedProgram& program : generated) {
        regions += 1 + program.exchange_rows.size();
    }
    application.debug_regions.reserve(regions);
    for (std::size_t index = 0; index < generated.size(); ++index) {
        VYX_ASSIGN_OR_RETURN(const std::uint16_t logical, vyx_support::checked_cast<std::uint16_t>(index));
        VYX_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(logical));
        VYX_RETURN_IF_ERROR(add_generated_debug_map(application, physical, code_address, code_sizes[index],
                                                    generated[index].exchange_rows));
    }
    return {};
}

// The runtime's completion word, read from physical tile 0.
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
    const vyx_exchange::Topology topology = vyx_exchange::Topology::k7m0();
    VYX_ASSIGN_OR_RETURN(const std::uint16_t execution_tiles, execution_tile_count(topology));
    // The inputs are well formed before anything is compiled.
    VYX_RETURN_IF_ERROR(check_coverage(programs, execution_tiles));
    VYX_RETURN_IF_ERROR(check_tile_data(data, execution_tiles));
    VYX_ASSIGN_OR_RETURN(const std::vector<vyx_elf::ElfObject> objects, compile_runtime(toolchain, runtime_source));
    // No kernels beyond the runtime, and no host phases.
    const KernelBuildPlan kernel_plan;
    const HostProgram host;
    const std::vector<std::string> retained = retained_runtime_symbols(programs);
    // Every link of the runtime from here on, the layout's and each tile's,
    // has one shape: the session prepares it once.
    vyx_elf::LinkSession links(objects);
    VYX_ASSIGN_OR_RETURN(const vyx_elf::LinkedImage layout, link_layout(links, kernel_plan, retained));
    const SymbolMap symbols(layout.symbols.begin(), layout.symbols.end());
    VYX_ASSIGN_OR_RETURN(const std::uint32_t runtime_end, linked_end(layout));
    TileMemoryMap memory;
    VYX_RETURN_IF_ERROR(lay_out_common_memory(memory, layout, data, programs));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t first_free, sizing_address(memory, runtime_end));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t maximum_bytes, size_generated_code(programs, symbols, host, first_free));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t code_address, allocate_code_block(memory, runtime_end, maximum_bytes));
    VYX_ASSIGN_OR_RETURN(std::vector<GeneratedProgram> generated,
                         emit_programs(programs, symbols, host, code_address, maximum_bytes));
    VYX_ASSIGN_OR_RETURN(const std::vector<std::vector<Segment>> extra,
                         extra_segments(data, topology, execution_tiles));
    const TileBuildContext context{.links = links,
                                   .kernel_plan = kernel_plan,
                                   .retained_runtime = retained,
                                   .code_address = code_address,
                                   .host_staging_address = 0};
    std::vector<std::size_t> code_sizes;
    VYX_ASSIGN_OR_RETURN(std::vector<vyx_package::TileImage> tiles,
                         build_tiles(topology, execution_tiles, generated, extra, context, code_sizes));
    vyx_package::Application application = application_of(std::move(tiles));
    // Debug maps: the runtime for all tiles, then each tile's code.
    VYX_RETURN_IF_ERROR(add_linked_debug_map(application, layout));
    VYX_RETURN_IF_ERROR(add_generated_debug_maps(application, topology, generated, code_sizes, code_address));
    application.outputs.push_back(completion_binding());
    VYX_RETURN_IF_ERROR(vyx_package::validate(application));
    return application;
}

}  // namespace vyx_codegen
