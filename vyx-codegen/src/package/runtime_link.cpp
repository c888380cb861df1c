// Linking the static runtime for one tile: the tile's six absolute values, the
// link with the runtime's fixed options, where the linked runtime ends and its
// claims in the tile memory map.
#include <algorithm>
#include <utility>

#include "package_steps.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

// The tile-derived values are computed in 64 bits and checked against this bound before being
// narrowed.
constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;

// Both link_runtime forms share these options. The two regions leave out the range from
// host_exchange_aperture_start to runtime_state_end, so no linked section lands there. The
// runtime's retained names come first, then the plan's, moved out of the list retained_symbols()
// returns.
vyx_elf::LinkOptions runtime_link_options(RuntimeSymbols externals, const KernelBuildPlan& kernel_plan,
                                          std::span<const std::string> retained_runtime, bool symbol_table) {
    vyx_elf::LinkOptions options;
    options.regions = {{runtime_first_region_start, host_exchange_aperture_start},
                       {runtime_state_end, runtime_second_region_end}};
    options.entry_symbol = runtime_entry_symbol;
    options.retained_symbols.assign(retained_runtime.begin(), retained_runtime.end());
    for (std::string& symbol : kernel_plan.retained_symbols()) {
        options.retained_symbols.push_back(std::move(symbol));
    }
    options.externals = std::move(externals);
    options.image_base = vyx_hw::TILE_MEMORY_BASE;
    options.symbol_table = symbol_table;
    return options;
}

}  // namespace

// The products are formed in 64 bits before each check: tile 5 gives sync context 40 and seed 48.
// Tile 0x1FFFFFFF passes the first check (0xFFFFFFF8), but its seed, 0x20000000 × 8 = 0x100000000,
// fails the second.
std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t tile, std::uint32_t program_address,
                                                                 std::uint32_t host_staging_address) {
    const std::uint64_t sync_context = std::uint64_t{tile} * 8;
    if (sync_context > u32_limit) {
        return std::unexpected(PackageBuildError::invalid("tile index overflow"));
    }
    const std::uint64_t seed = (std::uint64_t{tile} + 1) * 8;
    if (seed > u32_limit) {
        return std::unexpected(PackageBuildError::invalid("PRNG seed overflow"));
    }
    // Only the sync context and the seed depend on the tile. The stack base and completion word
    // are fixed, and the program and staging addresses pass through unchanged.
    return RuntimeSymbols{
        {"vyx_stack_static_worker_sync_context", static_cast<std::uint32_t>(sync_context)},
        {"vyx_stack_static_worker_stack_base", runtime_worker_stack_base},
        {"vyx_stack_static_prng_seed", static_cast<std::uint32_t>(seed)},
        {"vyx_stack_static_program", program_address},
        {"vyx_stack_static_completion", runtime_completion_address},
        {"vyx_stack_static_host_staging", host_staging_address},
    };
}

std::expected<vyx_elf::LinkedImage, PackageBuildError> link_runtime(std::span<const vyx_support::Bytes> objects,
                                                                    RuntimeSymbols externals,
                                                                    const KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> retained_runtime) {
    // Parses and links the objects in one call and always builds the symbol table.
    VYX_ASSIGN_OR_RETURN(vyx_elf::LinkedImage linked,
                         vyx_elf::link(objects, runtime_link_options(std::move(externals), kernel_plan, retained_runtime,
                                                                     /*symbol_table=*/true)));
    return linked;
}

std::expected<vyx_elf::LinkedImage, PackageBuildError> link_runtime(vyx_elf::LinkSession& links,
                                                                    RuntimeSymbols externals,
                                                                    const KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> retained_runtime,
                                                                    bool symbol_table) {
    // Links over the session's already parsed objects, and the caller chooses whether a symbol
    // table is built.
    VYX_ASSIGN_OR_RETURN(vyx_elf::LinkedImage linked,
                         links.link(runtime_link_options(std::move(externals), kernel_plan, retained_runtime,
                                                         symbol_table)));
    return linked;
}

// Only the low 32 bits of each size count toward the end: segments 0x4C000+0x2000 and
// 0x5C000+0x100 give 0x5C100.
std::expected<std::uint32_t, PackageBuildError> linked_end(const vyx_elf::LinkedImage& linked) {
    if (linked.segments.empty()) {
        return std::unexpected(PackageBuildError::invalid("linked runtime has no valid segments"));
    }
    std::uint64_t end = 0;
    for (const vyx_elf::LinkedSegment& segment : linked.segments) {
        end = std::max(end, std::uint64_t{segment.address} + (segment.size & u32_limit));
    }
    if (end > u32_limit) {
        return std::unexpected(PackageBuildError::invalid("linked runtime has no valid segments"));
    }
    return static_cast<std::uint32_t>(end);
}

std::expected<void, PackageBuildError> reserve_linked_image(TileMemoryMap& memory, const vyx_elf::LinkedImage& linked,
                                                            const std::string& name) {
    for (const vyx_elf::LinkedSegment& segment : linked.segments) {
        // Unlike linked_end, a size above 32 bits fails here instead of being masked. Each segment
        // is reserved as its start and end pair.
        VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(segment.size));
        const std::uint64_t end = std::uint64_t{segment.address} + size;
        if (end > u32_limit) {
            return std::unexpected(PackageBuildError::invalid("linked runtime segment range overflow"));
        }
        VYX_RETURN_IF_ERROR(memory.reserve(name, {segment.address, static_cast<std::uint32_t>(end)}));
    }
    return {};
}

}  // namespace vyx_codegen
