// Benchmarks of the device model: the interpreter's instruction rate on one
// core, and the handling of one 64-tile batch of 66 KB images (frame checks
// and payload copies), driven through the node interface as the driver does.
#include <benchmark/benchmark.h>

#include "../tests/harness.hpp"
#include "vyx_device_model/interpreter.hpp"

namespace device_model::testing {
namespace {

// A loop of loads, stores, arithmetic and a taken branch: the mix of the
// runtime's copy routines.
void BM_Interpreter(benchmark::State& state) {
    PagePool pool;
    TileMemory memory(pool);
    const std::vector<std::uint32_t> code{
        word(tile_isa::encode_setzi(1, 0x50000)),  // 0x4C010
        word(tile_isa::encode_setzi(2, 1)),
        word(tile_isa::encode_ld32(3, 1, 0, 0)),  // 0x4C018 loop
        word(tile_isa::encode_addi(3, 3, 1)),
        word(tile_isa::encode_st32(3, 1, 0, 1)),
        word(tile_isa::encode_add(4, 4, 3)),
        word(tile_isa::encode_shl(5, 4, 2)),
        word(tile_isa::encode_bnz(2, 0x4C018)),
    };
    memory.write(0x4C010, words_to_bytes(code));
    Context context;
    context.pc = 0x4C010;
    context.state = CONTEXT_RUNNING;
    std::uint32_t tdi = 0;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        executed += run_context(context, memory, tdi, 1'000'000).executed;
    }
    benchmark::DoNotOptimize(context.r);
    state.counters["instructions/s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Interpreter)->Unit(benchmark::kMillisecond);

void BM_Batch64Tiles66KB(benchmark::State& state) {
    Options options = test_options(1472);
    Host host(options);
    HostBuffer buffer(0x2842000);
    if (!host.install(valid_bootloader(), 1472)) {
        state.SkipWithError("bootloader installation failed");
        return;
    }
    host.prepare_transport(buffer);
    constexpr std::size_t image_bytes = 66 * 1000;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;
    for (std::uint32_t t = 0; t < 64; ++t) {
        images.push_back({t, std::vector<std::uint8_t>(image_bytes, static_cast<std::uint8_t>(t))});
    }
    buffer.fill_batch(images);
    std::size_t payload = 0;
    for (auto _ : state) {
        if (!host.handshake()) {
            state.SkipWithError("batch not acknowledged");
            return;
        }
        payload += 64 * image_bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(payload));
}
BENCHMARK(BM_Batch64Tiles66KB)->Unit(benchmark::kMillisecond);

// The same batch onto tiles fresh from a device reset: tile memory comes back
// from the pool and is zeroed on first write.
void BM_Batch64Tiles66KBAfterReset(benchmark::State& state) {
    Host host(test_options(1472));
    HostBuffer buffer(0x2842000);
    constexpr std::size_t image_bytes = 66 * 1000;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;
    for (std::uint32_t t = 0; t < 64; ++t) {
        images.push_back({t, std::vector<std::uint8_t>(image_bytes, static_cast<std::uint8_t>(t))});
    }
    buffer.fill_batch(images);
    std::size_t payload = 0;
    for (auto _ : state) {
        state.PauseTiming();
        host.ioctl(vyx_hw::IOCTL_DETACH_HOST_BUFFER, 0);
        host.reset();
        const bool installed = host.install(valid_bootloader(), 64);
        host.prepare_transport(buffer);
        state.ResumeTiming();
        if (!installed || !host.handshake()) {
            state.SkipWithError("batch not acknowledged");
            return;
        }
        payload += 64 * image_bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(payload));
}
BENCHMARK(BM_Batch64Tiles66KBAfterReset)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace device_model::testing

BENCHMARK_MAIN();
