// Tile memory map bookkeeping with thousands of claims: fixed reservations in
// address order and in scattered order, and first-fit allocations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vyx_codegen/memory.hpp"

namespace vyx_codegen {
namespace {

// Slot i is 0x40 bytes at 0x4C000 + 0x80 * i, leaving a hole after each.
MemoryRange slot(std::size_t i) {
    // Slots are 0x80 apart and 0x40 long, so no two reservations overlap in either order.
    const auto start = static_cast<std::uint32_t>(vyx_hw::TILE_MEMORY_BASE + 0x80 * i);
    return {start, start + 0x40};
}

void reserve_all(benchmark::State& state, const std::vector<std::size_t>& order) {
    for (auto _ : state) {
        // A fresh map per iteration, so every run starts from one free range.
        TileMemoryMap map;
        for (const std::size_t i : order) {
            if (!map.reserve("region", slot(i))) {
                state.SkipWithError("reserve failed");
                return;
            }
        }
        benchmark::DoNotOptimize(map);
    }
    // Items are reservations, so the reported rate is reservations per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
}

void BM_ReserveAscending(benchmark::State& state) {
    std::vector<std::size_t> order(static_cast<std::size_t>(state.range(0)));
    std::iota(order.begin(), order.end(), 0);
    reserve_all(state, order);
}
BENCHMARK(BM_ReserveAscending)->Arg(1000)->Arg(4000);

void BM_ReserveScattered(benchmark::State& state) {
    std::vector<std::size_t> order(static_cast<std::size_t>(state.range(0)));
    std::iota(order.begin(), order.end(), 0);
    // A fixed seed gives the same scattered order on every run, so results stay comparable.
    std::shuffle(order.begin(), order.end(), std::mt19937(1234));
    reserve_all(state, order);
}
BENCHMARK(BM_ReserveScattered)->Arg(1000)->Arg(4000);

void BM_AllocateFirstFit(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        TileMemoryMap map;
        // Fixed reservations fragment the memory first; allocations then fill it first-fit.
        for (std::size_t i = 0; i < count; i += 8) {
            if (!map.reserve("fixed", slot(i))) {
                state.SkipWithError("reserve failed");
                return;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Sizes cycle from 24 to 63 bytes (i = 5 asks for 29), with 16-byte start and end
            // alignment, the whole tile memory as bounds and 4 guard bytes after each.
            const MemoryRequest request{"region", static_cast<std::uint32_t>(24 + i % 40), 16,
                                        {vyx_hw::TILE_MEMORY_BASE, vyx_hw::TILE_MEMORY_END}, 16, 4};
            if (!map.allocate(request)) {
                state.SkipWithError("allocate failed");
                return;
            }
        }
        benchmark::DoNotOptimize(map);
    }
    // Only the allocations are counted as items, not the fixed reservations.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_AllocateFirstFit)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace vyx_codegen
