// The package build for all 1472 K7M0 tiles with a warm kernel cache: the
// probe's one-step programs, where the 1473 runtime links dominate, and
// programs of a few hundred steps with repeats and exchanges, where emission
// and image assembly grow with the code. Runs against the stand-in SDK the
// default build lays out; the kernel cache is a private temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "package_steps.hpp"
#include "vyx_codegen.hpp"
#include "vyx_exchange.hpp"

namespace vyx_codegen {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t ret = 0x43A00000;

// A single-input step with no arguments and no profile samples.
TileStep compute(std::string symbol, TileAddress output, TileAddress input) {
    return TileStep{ComputeStep{.symbol = std::move(symbol),
                                .output_address = output,
                                .input_addresses = {input},
                                .arguments = {},
                                .profile = {}}};
}

// One program per logical tile, in logical order, as the package build needs. Each calls
// vyx_stack_static_stallmark with output and input both at 0x4C000.
std::vector<TileProgram> probe_programs() {
    std::vector<TileProgram> programs;
    for (std::uint16_t tile = 0; tile < vyx_exchange::k7m0_tile_count; ++tile) {
        programs.push_back(TileProgram{
            .tile = tile,
            .steps = {compute("vyx_stack_static_stallmark", TileAddress::absolute(0x4C000), TileAddress::absolute(0x4C000))}});
    }
    return programs;
}

// g++ 12 reports the moved-from vectors inside TileStep's variant as maybe
// uninitialised here (a known false positive of its variant move inlining).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 40 groups of: a compute step, an active exchange, and a repeat of 4 over an
// iterated pointer whose body computes and runs a patched inactive exchange.
// 240 steps per tile; every tile's rows at the same addresses.
std::vector<TileProgram> heavy_programs() {
    std::vector<TileProgram> programs;
    for (std::uint16_t tile = 0; tile < vyx_exchange::k7m0_tile_count; ++tile) {
        TileProgram program{.tile = tile, .steps = {}};
        for (std::uint32_t group = 0; group < 40; ++group) {
            // Each group's rows are 0x40 apart. The 3-word active program sits at rows and the
            // 1-word patched program at rows + 0x20, so both fit the group's span.
            const std::uint32_t rows = 0x90000 + group * 0x40;
            program.steps.push_back(compute("vyx_stack_static_stallmark", TileAddress::absolute(0xA0000 + group * 16),
                                            TileAddress::absolute(0xA8000 + group * 16)));
            ExchangeStep active;
            active.active = true;
            active.incoming_base = 0xB0000;
            active.program = {rows, {0x12345678, 0x9ABCDEF0, ret}};
            program.steps.push_back(TileStep{std::move(active)});

            ExchangeStep patched;
            patched.incoming_base = 0xB0000;
            patched.program = {rows + 0x20, {ret}};
            // Rewrites word 0 from a row of four values, one per iteration of the count-4 repeat.
            // The row is 16 bytes, so rows 0x10 apart do not overlap.
            patched.repeat_patches = {{.word_offset = 0, .values = {0xD0000 + group * 0x10, {ret, ret, ret, ret}}}};
            RepeatStep repeat;
            repeat.count = 4;
            // One pointer, starting 0xC0000 + group * 0x100 and moving 16 bytes per iteration. The
            // body writes at its offset 0 and reads at offset 4.
            repeat.iterated_pointers = {{.initial_address = 0xC0000 + group * 0x100, .stride_bytes = 16}};
            repeat.body.push_back(compute("vyx_stack_static_sample_cycle", TileAddress::repeat_pointer(0, 0),
                                          TileAddress::repeat_pointer(0, 4)));
            repeat.body.push_back(TileStep{std::move(patched)});
            // Six top-level steps per group (compute, active exchange, repeat, three computes)
            // times 40 groups gives the 240 steps.
            program.steps.push_back(TileStep{std::move(repeat)});
            program.steps.push_back(compute("vyx_stack_static_stallmark", TileAddress::absolute(0xA4000 + group * 16),
                                            TileAddress::absolute(0xA8000 + group * 16)));
            program.steps.push_back(compute("vyx_stack_static_sample_cycle", TileAddress::absolute(0xA6000 + group * 16),
                                            TileAddress::absolute(0xA8000 + group * 16)));
            program.steps.push_back(compute("vyx_stack_static_stallmark", TileAddress::absolute(0xA7000 + group * 16),
                                            TileAddress::absolute(0xA8000 + group * 16)));
        }
        programs.push_back(std::move(program));
    }
    return programs;
}

#pragma GCC diagnostic pop

void run_build(benchmark::State& state, const std::vector<TileProgram>& programs) {
    // The toolchain comes from the SDK under the build directory. The runtime source comes from
    // the source tree.
    const vyx_elf::Toolchain toolchain = vyx_elf::Toolchain::from_sdk(fs::path(VYX_BINARY_DIR) / "sdk");
    const fs::path source = fs::path(VYX_SOURCE_DIR) / "device" / "static_runtime.S";
    // Warms the kernel cache and checks the workload builds at all.
    if (auto built = build_tile_program_package(programs, {}, toolchain, source); !built) {
        state.SkipWithError(built.error().message().c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto built = build_tile_program_package(programs, {}, toolchain, source);
        benchmark::DoNotOptimize(built);
        // Reset every iteration, then summed over every segment of every tile: the image size of
        // one build.
        bytes = 0;
        for (const auto& tile : built->tiles) {
            for (const auto& segment : tile.segments) {
                bytes += segment.data.size();
            }
        }
    }
    state.counters["image_bytes"] = static_cast<double>(bytes);
    // kIsIterationInvariantRate multiplies the tile count by the iteration count and divides by
    // time, giving tiles per second.
    state.counters["tiles_per_s"] =
        benchmark::Counter(static_cast<double>(vyx_exchange::k7m0_tile_count), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BuildProbePackage(benchmark::State& state) { run_build(state, probe_programs()); }
BENCHMARK(BM_BuildProbePackage)->Unit(benchmark::kMillisecond);

void BM_BuildHeavyPackage(benchmark::State& state) { run_build(state, heavy_programs()); }
BENCHMARK(BM_BuildHeavyPackage)->Unit(benchmark::kMillisecond);

// The parts of one probe tile's build, to show where the time goes.
void BM_ProbeTileParts(benchmark::State& state) {
    // Compilation, parsing, linking and one emission are set up once. Only the chosen part runs
    // inside the loop.
    const vyx_elf::Toolchain toolchain = vyx_elf::Toolchain::from_sdk(fs::path(VYX_BINARY_DIR) / "sdk");
    auto artifact = toolchain.compile(fs::path(VYX_SOURCE_DIR) / "device" / "static_runtime.S", "static_runtime", {});
    if (!artifact) {
        state.SkipWithError(artifact.error().message().c_str());
        return;
    }
    auto bytes = vyx_support::read_file(artifact->object);
    auto parsed = vyx_elf::ElfObject::parse(*bytes);
    const std::vector<vyx_elf::ElfObject> objects{std::move(*parsed)};
    const KernelBuildPlan plan;
    const std::vector<std::string> retained{"vyx_stack_static_complete", "vyx_stack_static_stallmark",
                                            "vyx_stack_static_worker_barrier"};
    vyx_elf::LinkSession links(objects);
    // The layout's symbols become the map emit resolves runtime calls against.
    auto layout = link_runtime(links, *runtime_symbols(0, 0, 0), plan, retained);
    const SymbolMap symbols(layout->symbols.begin(), layout->symbols.end());
    const TileProgram program = probe_programs().front();
    // Context and options share code address 0x4C0B0, so the pre-emitted code and the tile build
    // agree on where the code lies.
    const TileBuildContext context{
        .links = links, .kernel_plan = plan, .retained_runtime = retained, .code_address = 0x4C0B0, .host_staging_address = 0};
    const CodegenOptions options{.code_address = 0x4C0B0};
    auto generated = emit(program, symbols, {}, options);
    std::uint32_t tile = 0;
    for (auto _ : state) {
        // Argument 0 links the runtime, 1 emits the probe program, and any other value builds a
        // tile from the code emitted above.
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(link_runtime(links, *runtime_symbols(tile, 0x4C0B0, 0), plan, retained));
            break;
        case 1:
            benchmark::DoNotOptimize(emit(program, symbols, {}, options));
            break;
        default:
            benchmark::DoNotOptimize(build_tile(tile, tile, *generated, {}, context));
            break;
        }
        // Cycles through every logical tile number, wrapping at the tile count.
        tile = (tile + 1) % vyx_exchange::k7m0_tile_count;
    }
}
BENCHMARK(BM_ProbeTileParts)->ArgName("link0_emit1_tile2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyx_codegen

int main(int argc, char** argv) {
    // The process id in the name keeps concurrent runs from sharing a cache directory.
    const std::filesystem::path cache =
        std::filesystem::temp_directory_path() / ("vyx_codegen_package_bench_" + std::to_string(::getpid()));
    ::setenv("VYX_KERNEL_CACHE", cache.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Deletes the cache and everything compiled into it once all benchmarks have finished.
    std::filesystem::remove_all(cache);
    return 0;
}
