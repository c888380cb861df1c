// Validation and tile image extraction over an application shaped like the
// probe's: 1472 tiles of eight segments each spanning a 66,048-byte image, one
// completion output slice per tile and regions present on every tile. The
// image throughput is set against a plain memcpy of the same image bytes in
// the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vyx_package.hpp"

namespace {

using namespace vyx_package;

constexpr std::uint32_t kTiles = 1472;

struct Layout {
    std::uint32_t address;
    std::uint32_t data_size;
    std::uint32_t memory_size;
    std::uint32_t flags;
};

// Boot stub, runtime text and read-only data, exchange rows, runtime state
// with its zero tail, generated code, tile-program data, zero-only state.
constexpr Layout kSegments[] = {
    {0x4C010, 0x10, 0x10, 5},    {0x4C100, 0x8000, 0x8000, 5}, {0x54100, 0x1000, 0x1000, 5}, {0x55100, 0x800, 0x800, 5},
    {0x58000, 0x100, 0x1000, 3}, {0x59000, 0x2000, 0x2000, 5}, {0x5B000, 0x1000, 0x1000, 3}, {0x5C000, 0, 0x210, 3},
};
constexpr std::uint32_t kImageBytes = 0x5C210 - 0x4C010;

Application probe_shaped_application() {
    Application application;
    Binding completion{.name = "completion", .dtype = "u32", .shape = {kTiles}};
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
        TileImage image{.physical_tile = tile, .entry_point = 0x4C010, .diagnostic_address = 0x58000};
        for (const Layout& layout : kSegments) {
            Bytes data(layout.data_size);
            for (std::size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<std::uint8_t>(tile + i);
            }
            image.segments.push_back(Segment{layout.address, layout.memory_size, std::move(data), layout.flags});
        }
        application.tiles.push_back(std::move(image));
        completion.slices.push_back(
            RegionSlice{.tile = tile, .tile_address = 0x58000, .file_offset = 4u * tile, .size = 4});
    }
    application.outputs.push_back(std::move(completion));
    application.debug_regions = {
        {DebugRegion::kAllTiles, 0x4C010, 0x10, "boot stub"},
        {DebugRegion::kAllTiles, 0x4C100, 0x9000, "linked executable"},
        {DebugRegion::kAllTiles, 0x55100, 0x800, "host exchange aperture"},
        {DebugRegion::kAllTiles, 0x58000, 0x1000, "runtime state"},
        {DebugRegion::kAllTiles, 0x59000, 0x2000, "generated tile programs"},
    };
    application.debug_symbols = {{"vyx_stack_static_stallmark", 0x4C200}, {"vyx_stack_static_entry", 0x4C100}};
    return application;
}

const Application& application() {
    static const Application instance = probe_shaped_application();
    return instance;
}

void BM_Validate(benchmark::State& state) {
    const Application& app = application();
    for (auto _ : state) {
        auto result = validate(app);
        benchmark::DoNotOptimize(result);
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kTiles);
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

// Every tile in list order, as the loader asks for them.
void BM_TileImage(benchmark::State& state) {
    const Application& app = application();
    for (auto _ : state) {
        for (const TileImage& tile : app.tiles) {
            auto image = tile_image(app, tile.physical_tile);
            benchmark::DoNotOptimize(image->data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kTiles} * kImageBytes);
}
BENCHMARK(BM_TileImage)->Unit(benchmark::kMillisecond);

// The same image bytes copied from one flat buffer per tile into one
// destination buffer.
void BM_Memcpy(benchmark::State& state) {
    const Application& app = application();
    std::vector<Bytes> sources;
    for (const TileImage& tile : app.tiles) {
        sources.push_back(tile_image(app, tile.physical_tile).value());
    }
    Bytes destination(kImageBytes);
    for (auto _ : state) {
        for (const Bytes& source : sources) {
            std::memcpy(destination.data(), source.data(), source.size());
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kTiles} * kImageBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
