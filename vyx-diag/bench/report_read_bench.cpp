// Reading a saved report back, as `vyx-diag map` does: parse and check a
// valid report of 64 devices of 1472 tiles each after the memory check, with
// as many faulty tiles as bring it to the size `map` reads at most; and the
// same sections with fewer devices, so that the time per byte shows the
// reader linear in the size; and a report whose one array holds up to 2^20
// objects.
#include <cstdint>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "large_report.hpp"
#include "vyx_diag/output.hpp"

namespace {

std::size_t faulty_at_limit() {
    static const std::size_t faulty = vyx_diag_test::faulty_tiles_for(vyx_diag::max_devices, vyx_diag::max_report_bytes);
    return faulty;
}

const std::string& report_of(std::size_t devices) {
    static std::map<std::size_t, std::string> texts;
    auto it = texts.find(devices);
    if (it == texts.end()) {
        it = texts.emplace(devices, vyx_diag_test::large_report_text(devices, faulty_at_limit())).first;
    }
    return it->second;
}

// Reads `text` once an iteration, its bytes the throughput; false after
// the error that ended it.
bool read_every_iteration(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto run = vyx_diag::read_run_report(text);
        if (!run) {
            state.SkipWithError(run.error().message().c_str());
            return false;
        }
        benchmark::DoNotOptimize(run->devices.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
    return true;
}

// Arg: the devices of the report; 64 is the report at the size limit.
void BM_ReadSavedReport(benchmark::State& state) {
    const std::string& text = report_of(static_cast<std::size_t>(state.range(0)));
    if (text.size() > vyx_diag::max_report_bytes) {
        state.SkipWithError("the report is above the size limit");
        return;
    }
    if (!read_every_iteration(state, text)) {
        return;
    }
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
    state.counters["faulty_tiles"] = static_cast<double>(faulty_at_limit());
}
BENCHMARK(BM_ReadSavedReport)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Arg: the phases of a report of one device, each an object in one array:
// the shape whose parse time once grew with the square of its length.
void BM_ReadLongArray(benchmark::State& state) {
    nlohmann::json document = nlohmann::json(vyx_diag::single_device_run(vyx_diag_test::large_device(0, 0)));
    nlohmann::json& phases = document["phases"];
    while (phases.size() < static_cast<std::size_t>(state.range(0))) {
        phases.push_back({{"name", "load"}, {"seconds", 0.5}});
    }
    const std::string text = document.dump();
    if (!read_every_iteration(state, text)) {
        return;
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadLongArray)->RangeMultiplier(4)->Range(1 << 14, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Writing the JSON report of a run of `Arg` devices of 1472 tiles, every
// tile clean, as a run on the model writes it (--json).
void BM_WriteReport(benchmark::State& state) {
    vyx_diag::RunReport run;
    run.device_list = true;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        run.devices.push_back(vyx_diag_test::large_device(static_cast<std::size_t>(i), 0));
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = vyx_diag::json_text(run);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteReport)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
