// Emission throughput in emitted words per second. Emission is one pass
// appending to one buffer, so the rate should not fall as programs grow.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vyx_codegen.hpp"

namespace vyx_codegen {
namespace {

// Used as the last word of each exchange program and as every patch value in the repeat benchmark.
constexpr std::uint32_t ret = 0x43A00000;

// Six runtime routines plus kernel_0 to kernel_{kernels-1}, 16 bytes apart from 0x4D000. For
// example, kernel_99 is at 0x4D000 + 16 * 99 = 0x4D630. emit resolves every call by name in this
// map.
SymbolMap runtime_symbols(std::size_t kernels) {
    SymbolMap symbols = {
        {"vyx_stack_static_complete", 0x4C400},    {"vyx_stack_static_worker_barrier", 0x4C500},
        {"vyx_stack_static_copy_u16", 0x4C600},    {"vyx_stack_static_sample_cycle", 0x4C700},
        {"vyx_stack_static_patch_word", 0x4C800},  {"vyx_stack_static_patch_row", 0x4C900},
    };
    for (std::size_t k = 0; k < kernels; ++k) {
        symbols.emplace(fmt::format("kernel_{}", k), static_cast<std::uint32_t>(0x4D000 + 16 * k));
    }
    return symbols;
}

// Compute steps calling 100 different kernels with two inputs and two
// arguments, one of which needs the three-word constant form.
TileProgram compute_program(std::size_t steps) {
    TileProgram program;
    for (std::size_t i = 0; i < steps; ++i) {
        ComputeStep c;
        // Only 100 kernel names are used, so with 100 symbols in run() every step resolves.
        c.symbol = fmt::format("kernel_{}", i % 100);
        c.output_address = TileAddress::absolute(static_cast<std::uint32_t>(0x60000 + 8 * i));
        c.input_addresses = {TileAddress::absolute(0x70000), TileAddress::absolute(0x71000)};
        c.arguments = {static_cast<std::uint32_t>(i), 0x12345678};
        // Steps 0, 10, 20 and so on get a cycle sample before the call, stored at 0x5F000. That
        // gives 1000 steps 100 extra sample calls.
        if (i % 10 == 0) {
            c.profile.before = 0x5F000;
        }
        program.steps.push_back(TileStep{std::move(c)});
    }
    return program;
}

// One repeat with `pointers` iterated pointers: a compute step per pointer
// reading through the pointers, and one exchange step per ten pointers, each
// with ten per-iteration word patches.
TileProgram repeat_program(std::size_t pointers) {
    // Both the repeat count and the length of each patch's value row, which needs one value per
    // iteration.
    constexpr std::uint32_t count = 4;
    RepeatStep r;
    r.count = count;
    for (std::size_t k = 0; k < pointers; ++k) {
        // Pointer k starts at 0x60000 + 64 * k and advances 0x10000 after each iteration.
        r.iterated_pointers.push_back({static_cast<std::uint32_t>(0x60000 + 64 * k), 0x10000});
    }
    for (std::size_t k = 0; k < pointers; ++k) {
        ComputeStep c;
        c.symbol = fmt::format("kernel_{}", k % 100);
        c.output_address = TileAddress::repeat_pointer(static_cast<std::uint16_t>(k), 0x20000);
        // Reads through the next pointer, wrapping: with 100 pointers, step 99 reads pointer 0.
        c.input_addresses = {TileAddress::repeat_pointer(static_cast<std::uint16_t>((k + 1) % pointers), 4)};
        r.body.push_back(TileStep{std::move(c)});
        // An exchange follows every tenth compute step, so blocks run 0 to 9 for 100 pointers.
        // Pointers past the last full ten get no exchange.
        if (k % 10 == 9) {
            const auto block = static_cast<std::uint32_t>(k / 10);
            ExchangeStep e;
            e.active = true;
            e.incoming_base = 0x90000;
            // A 16-word program is 64 bytes, so programs 0x100 apart never overlap.
            e.program = {0x100000 + 0x100 * block, std::vector<std::uint32_t>(16, 0x1)};
            e.program.words.back() = ret;
            for (std::uint32_t p = 0; p < 10; ++p) {
                // Patch p rewrites word p from a row of four words all equal to p, at 16-byte
                // steps. Ten rows are 160 bytes, which fits the 0x400 per block.
                e.repeat_patches.push_back(
                    {p, {0x180000 + 0x400 * block + 16 * p, std::vector<std::uint32_t>(count, p)}});
            }
            r.body.push_back(TileStep{std::move(e)});
        }
    }
    TileProgram program;
    program.steps.push_back(TileStep{std::move(r)});
    return program;
}

// The symbol map and options are built once, outside the timed loop. The host program is empty, so
// no host phase calls are emitted.
void run(benchmark::State& state, const TileProgram& program) {
    const SymbolMap symbols = runtime_symbols(100);
    CodegenOptions options;
    options.code_address = 0x4E000;
    std::size_t words = 0;
    for (auto _ : state) {
        auto generated = emit(program, symbols, HostProgram{}, options);
        if (!generated) {
            // A failed emission stops the benchmark with the error's message instead of reporting
            // a rate.
            state.SkipWithError(generated.error().message().c_str());
            return;
        }
        // Code is 32-bit little-endian instruction words, so the byte count divided by 4 is the
        // word count. Only the last iteration's count is kept.
        words = generated->bytes.size() / 4;
        benchmark::DoNotOptimize(generated);
    }
    state.counters["words"] = static_cast<double>(words);
    // kIsRate divides the total words over all iterations by elapsed time, giving words per
    // second.
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(words * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EmitComputeSteps(benchmark::State& state) {
    run(state, compute_program(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_EmitComputeSteps)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EmitRepeatWithPointersAndPatches(benchmark::State& state) {
    run(state, repeat_program(static_cast<std::size_t>(state.range(0))));
}
// At 4000 pointers the body has 4000 compute steps, 400 exchanges and 4000 patches.
BENCHMARK(BM_EmitRepeatWithPointersAndPatches)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyx_codegen

BENCHMARK_MAIN();
