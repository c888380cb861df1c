// The run itself, as named steps, each one phase: build the probe's
// application, open and configure the device, load, examine the tiles. An
// error before the load means the check could not run; a failed load or a
// tile in the wrong state means the device failed it.
#include "vyx_diag/diag.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "vyx_diag/checks/boot.hpp"
#include "vyx_diag/checks/memory.hpp"
#include "vyx_diag/checks/soak.hpp"
#include "vyx_probe/probe.hpp"
#include "vyx_diag/progress.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_elf.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"

namespace vyx_diag {

namespace {

using Clock = std::chrono::steady_clock;
using vyx_support::log::Level;

// Times one phase into the report and tells the observer.
class Phase {
public:
    Phase(std::string_view name, Report& report, PhaseObserver& observer)
        : name_(name), report_(report), observer_(observer) {
        observer_.begin(name_);
    }
    void finish() {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        report_.phases.push_back({std::string(name_), seconds});
        observer_.end(name_, seconds);
        VYX_LOG(Level::Info, "vyx_diag", "phase finished", {"phase", name_}, {"seconds", seconds});
    }

private:
    std::string_view name_;
    Report& report_;
    PhaseObserver& observer_;
    Clock::time_point start_ = Clock::now();
};

// The report's error text: the message and its chain of causes, as the
// error report shows them after "Error: ".
std::string error_text(const vyx_support::Error& error) {
    std::string text = vyx_support::format_report(error);
    text.erase(0, std::string_view("Error: ").size());
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

void ended(Report& report, Result result, const vyx_support::Error& error) {
    report.result = result;
    report.error = error_text(error);
}

// An SDK bootloader file the loader cannot take: bad input, named with the
// loader's reason as its cause.
class UnusableBootloader final : public vyx_support::Error {
public:
    UnusableBootloader(std::string path, vyx_support::AnyError reason) : path_(std::move(path)), reason_(std::move(reason)) {}
    std::string message() const override { return fmt::format("{} is not a usable tile bootloader", path_); }
    const vyx_support::Error* cause() const override { return &reason_; }

private:
    std::string path_;
    vyx_support::AnyError reason_;
};

// The SDK's bootloader, read within the probe's bound and taken apart as the
// loader will take it, so that an empty, garbled or cut-short file is found
// before the device is opened and is not mistaken for a load the device
// failed.
std::optional<vyx_support::Bytes> read_bootloader(const Options& options, Report& report) {
    const std::filesystem::path path = std::filesystem::path(options.sdk) / vyx_probe::bootloader_path;
    auto bootloader = vyx_support::read_file(path, vyx_probe::bootloader_limit);
    if (!bootloader) {
        ended(report, Result::Error, bootloader.error());
        return std::nullopt;
    }
    auto segment = vyx_driver::bootloader_segment(*bootloader);
    if (!segment) {
        ended(report, Result::Error, UnusableBootloader(path.string(), segment.error()));
        return std::nullopt;
    }
    if (segment->empty()) {
        ended(report, Result::Error,
              UnusableBootloader(path.string(), vyx_support::MessageError("its load segment has no file bytes")));
        return std::nullopt;
    }
    return std::move(*bootloader);
}

}  // namespace

std::expected<Checks, vyx_support::MessageError> parse_check_list(std::string_view list) {
    Checks checks;
    for (const std::string_view item : list_items(list)) {
        if (item == "memory") {
            checks.memory = true;
        } else if (item != "boot") {
            return std::unexpected(vyx_support::MessageError(
                fmt::format("unknown check {:?} (the checks are boot and memory)", std::string(item))));
        }
    }
    return checks;
}

Report empty_report(const Options& options) {
    Report report;
    report.tool_version = VYX_DIAG_VERSION;
    report.device_path = options.device_path;
    report.backend = options.backend;
    report.configuration = options.configuration;
    report.sdk = options.sdk;
    report.timeout_seconds = options.timeout_seconds;
    if (options.memory_check) {
        report.memory.emplace().timeout_seconds = options.timeout_seconds;
    }
    return report;
}

std::optional<BuiltInputs> build_inputs(const Options& options, Report& report, PhaseObserver& observer) {
    Progress progress(options.progress ? stderr : nullptr);
    // The configuration image and the probe's application: input and SDK.
    Phase build("build", report, observer);
    progress.show("building the package");
    auto configuration = vyx_support::read_file(options.configuration, vyx_probe::configuration_limit);
    if (!configuration) {
        ended(report, Result::Error, configuration.error());
        return std::nullopt;
    }
    if (options.memory_check) {
        const std::vector<std::uint16_t> tiles =
            options.tiles.empty() ? *parse_tile_list("all", vyx_exchange::k7m0_tile_count) : options.tiles;
        auto package = memory_check::build_package(vyx_elf::Toolchain::from_sdk(options.sdk), vyx_probe::runtime_source,
                                                   tiles);
        if (!package) {
            ended(report, Result::Error, package.error());
            return std::nullopt;
        }
        report.memory->layout = package->layout;
        build.finish();
        return BuiltInputs{std::move(*configuration), std::move(package->application), std::move(package->layout)};
    }
    auto application = vyx_probe::build_application(options.sdk);
    if (!application) {
        ended(report, Result::Error, application.error());
        return std::nullopt;
    }
    build.finish();
    return BuiltInputs{std::move(*configuration), std::move(*application), std::nullopt};
}

namespace {

// One cycle on the device: open, load, examine.
void check_once(const Options& options, const BuiltInputs& inputs, vyx_driver::NodeInterface& node, Report& report,
                PhaseObserver& observer, Progress& progress) {
    // A device reset, initialised and configured, or the reason it is not.
    Phase open("open", report, observer);
    const std::optional<vyx_support::Bytes> bootloader = read_bootloader(options, report);
    if (!bootloader) {
        return;
    }
    auto runtime = vyx_runtime::Runtime::open(options.device_path, inputs.configuration, node);
    if (!runtime) {
        ended(report, Result::Error, runtime.error());
        return;
    }
    open.finish();

    // Every tile loaded and started: from here on a failure is the device's.
    Phase load("load", report, observer);
    progress.show("loading");
    auto batch_loaded = [&](std::size_t batch, std::size_t batches) {
        progress.show(fmt::format("loading: batch {} of {}", batch, batches));
    };
    if (auto loaded = runtime->load(inputs.application, *bootloader, 0, batch_loaded); !loaded) {
        ended(report, Result::Failed, loaded.error());
        return;
    }
    load.finish();

    // Every chosen tile's context 0 found and classified.
    Phase examine("examine", report, observer);
    boot_examine(options, inputs.application, runtime->device(), report, progress);
    if (inputs.memory_layout) {
        progress.show("reading the memory check blocks");
        memory_examine(*inputs.memory_layout, runtime->device(), report);
    }
    examine.finish();
}

// Adds the tiles that failed in `cycle` (numbered from 1) to the soak.
void count_failures(const Report& cycle, std::uint32_t number, Soak& soak) {
    const MemoryCells memory = memory_cells(cycle);
    for (const TileReport& tile : cycle.tiles) {
        const memory_check::TileOutcome* checked = tile.physical < floor_tiles ? memory[tile.physical] : nullptr;
        const bool memory_failed = checked != nullptr && checked->outcome != memory_check::Outcome::Clean;
        if (tile.state == TileState::Ok && !memory_failed) {
            continue;
        }
        auto it = std::ranges::find(soak.tiles, tile.logical, [](const SoakTile& t) { return t.place.logical; });
        if (it == soak.tiles.end()) {
            soak.tiles.push_back({.place = {tile.logical, tile.physical, tile.row, tile.column}, .first = number});
            it = std::prev(soak.tiles.end());
        }
        it->last = number;
        switch (tile.state) {
        case TileState::Exception: ++it->exception; break;
        case TileState::Running: ++it->running; break;
        case TileState::Unreadable: ++it->unreadable; break;
        case TileState::Ok:
            ++(checked->outcome == memory_check::Outcome::Faulty ? it->memory_faulty : it->memory_not_run);
            break;
        }
    }
}

// Most failures first, then by logical number.
void sort_tiles(Soak& soak) {
    std::ranges::sort(soak.tiles, [](const SoakTile& a, const SoakTile& b) {
        return a.failed() != b.failed() ? a.failed() > b.failed() : a.place.logical < b.place.logical;
    });
}

// The phases of every cycle as one of each name, their times summed.
std::vector<PhaseReport> summed(const std::vector<PhaseReport>& phases) {
    std::vector<PhaseReport> sums;
    for (const PhaseReport& phase : phases) {
        auto it = std::ranges::find(sums, phase.name, &PhaseReport::name);
        if (it == sums.end()) {
            sums.push_back(phase);
        } else {
            it->seconds += phase.seconds;
        }
    }
    return sums;
}

}  // namespace

void check_device(const Options& options, const BuiltInputs& inputs, vyx_driver::NodeInterface& node, Report& report,
                  PhaseObserver& observer) {
    Progress progress(options.progress ? stderr : nullptr);
    if (options.repeat <= 1 && !options.duration_seconds) {
        check_once(options, inputs, node, report, observer, progress);
        return;
    }
    // A soak: each cycle starts from the report the build left, and the
    // last one's tiles stand for the device, with every cycle's failures.
    const Report built = report;
    const std::uint32_t bound = options.repeat > 1 || !options.duration_seconds ? options.repeat : 0;
    Soak soak{.cycles_requested = bound, .duration_seconds = options.duration_seconds, .cycles = 0, .tiles = {}};
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::vector<PhaseReport> phases = built.phases;
    for (std::uint32_t number = 1; bound == 0 || number <= bound; ++number) {
        if (options.duration_seconds && number > 1 && elapsed() >= *options.duration_seconds) {
            break;
        }
        progress.show(options.duration_seconds
                          ? fmt::format("cycle {}, {:.0f} s left", number, *options.duration_seconds - elapsed())
                          : fmt::format("cycle {} of {}", number, bound));
        report = built;
        report.phases.clear();
        check_once(options, inputs, node, report, observer, progress);
        phases.insert(phases.end(), report.phases.begin(), report.phases.end());
        if (report.tiles.empty()) {
            break;  // the cycle could not check a tile: its error ends the soak
        }
        soak.cycles = number;
        count_failures(report, number, soak);
        sort_tiles(soak);
        observer.soak_cycle_done(soak_json(soak).dump());
        if (options.stop_on_failure && !soak.tiles.empty()) {
            break;
        }
        if (soak_stop_requested()) {
            soak.cut_short = bound == 0 || number < bound;
            break;
        }
    }
    report.phases = summed(phases);
    if (report.result == Result::Ok && !soak.tiles.empty()) {
        report.result = Result::Failed;
    }
    report.soak = std::move(soak);
}

Report run_check(const Options& options, vyx_driver::NodeInterface& node, PhaseObserver& observer) {
    Report report = empty_report(options);
    if (auto inputs = build_inputs(options, report, observer)) {
        check_device(options, *inputs, node, report, observer);
    }
    return report;
}

}  // namespace vyx_diag
