// One memory check of every tile on the device model, timed phase by phase:
// package build (both passes), load, and the check itself up to the last
// result block read, with the outcome counts and the process's peak RSS.
// `vyx-diag-memory-run CONFIG SDK RUNTIME_SOURCE [FAULTS]`; the model takes
// FAULTS in the VYX_SIM_FAULTS syntax. scripts/bench-memory.sh drives it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vyx_probe/probe.hpp"
#include "vyx_device_model.hpp"
#include "checks/memory/memory.hpp"
#include "run.hpp"
#include "vyx_elf.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace mc = vyx_diag::memory_check;

// Wall-clock seconds since `start`, on the steady clock, so changes to the system time do not
// affect it.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Prints the failed step and the formatted error report to standard error, and returns exit status
// 1. A usage error returns 2.
int fail(std::string_view what, const vyx_support::Error& error) {
    std::fputs(fmt::format("{}: {}", what, vyx_support::format_report(error)).c_str(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // CONFIG, SDK and RUNTIME_SOURCE are required; FAULTS is optional.
    if (argc < 4) {
        std::fputs("usage: vyx-diag-memory-run CONFIG SDK RUNTIME_SOURCE [FAULTS]\n", stderr);
        return 2;
    }
    const std::filesystem::path sdk = argv[2];
    auto configuration = vyx_support::read_file(argv[1]);
    if (!configuration) {
        return fail("configuration", configuration.error());
    }
    auto bootloader = vyx_support::read_file(sdk / vyx_probe::bootloader_path);
    if (!bootloader) {
        return fail("bootloader", bootloader.error());
    }
    const auto topology = vyx_exchange::Topology::k7m0();
    // Logical tile k is k for every tile of the topology, so the check covers the whole device.
    std::vector<std::uint16_t> logical(topology.tile_count());
    for (std::size_t k = 0; k < logical.size(); ++k) {
        logical[k] = static_cast<std::uint16_t>(k);
    }

    // The build time covers only build_package; the model is created and the faults applied
    // outside any timed phase.
    auto start = Clock::now();
    auto package = mc::build_package(vyx_elf::Toolchain::from_sdk(sdk), argv[3], logical);
    if (!package) {
        return fail("build", package.error());
    }
    const double build_seconds = since(start);

    auto model = device_model::DeviceModel::create();
    if (!model) {
        return fail("model", model.error());
    }
    // Faults are applied before the runtime opens the model, so they are in effect from the start
    // of the load.
    if (argc > 4) {
        if (auto applied = device_model::apply_fault_list(argv[4], device_model::MAX_MODEL_TILES, (*model)->faults());
            !applied) {
            return fail("faults", applied.error());
        }
    }
    // The load time includes opening the runtime with the configuration as well as loading the
    // package.
    start = Clock::now();
    auto runtime = vyx_runtime::Runtime::open("/dev/vyx0", *configuration, **model);
    if (!runtime) {
        return fail("open", runtime.error());
    }
    if (auto loaded = runtime->load(package->application, *bootloader, 0); !loaded) {
        return fail("load", loaded.error());
    }
    const double load_seconds = since(start);

    start = Clock::now();
    // Examined as a run examines them: the boot check's wait, then each tile's check block.
    vyx_diag::CheckSettings settings;
    settings.sdk = sdk.string();
    settings.checks = {"boot", "memory"};
    settings.timeout_seconds = 3600;
    vyx_diag::Report report;
    // start creates the memory check's record in the report; find<mc::Check>() on the next line
    // relies on it existing, and the layout must be set before the examination.
    mc::check().start(settings, report);
    report.checks.find<mc::Check>()->layout = package->layout;
    vyx_diag::Progress progress(nullptr);
    vyx_diag::examine_device(settings, package->application, runtime->device(), report, progress);
    const auto& outcomes = report.checks.find<mc::Check>()->tiles;
    const double check_seconds = since(start);

    // Indexed by the outcome's enum value; printed as clean, faulty and not run, in that order.
    std::size_t counts[3] = {};
    std::uint64_t cycles = 0;
    for (const mc::TileOutcome& tile : outcomes) {
        ++counts[static_cast<std::size_t>(tile.outcome)];
        // The largest cycle count of any tile; tiles with no count contribute 0.
        cycles = std::max<std::uint64_t>(cycles, tile.cycles.value_or(0));
        for (const mc::Fault& fault : tile.faults) {
            std::fputs(fmt::format("tile {} (physical {}): {:#x} bit {} {}\n", tile.place.logical, tile.place.physical,
                                   fault.address, fault.bit ? fmt::to_string(*fault.bit) : "-",
                                   mc::fault_class_name(fault.fault_class))
                           .c_str(),
                       stdout);
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fputs(fmt::format("tiles {}: clean {}, faulty {}, not run {}\n"
                           "tested per tile: {} bytes in {} ranges; routine cycles per tile: {}\n"
                           "build {:.2f} s, load {:.2f} s, check {:.2f} s\n"
                           "peak RSS {:.0f} MiB\n",
                           outcomes.size(), counts[0], counts[1], counts[2], package->layout.tested_bytes,
                           package->layout.tested.size(), cycles, build_seconds, load_seconds, check_seconds,
                           static_cast<double>(usage.ru_maxrss) / 1024)
                   .c_str(),
               stdout);
    // Exit 0 only when every tile is clean: none faulty and none left unrun.
    return counts[1] == 0 && counts[2] == 0 ? 0 : 1;
}
