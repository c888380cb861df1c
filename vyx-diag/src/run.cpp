// The run itself, as named steps, each one phase: build the application,
// open and configure the device, load, examine the tiles. An error before
// the load means the check could not run; a failed load or a tile in the
// wrong state means the device failed it. Several devices are checked at
// once: the inputs are built once on the calling thread; each device then
// gets a thread of its own that selects its node, opens, loads and examines
// it into its own Report, so the threads share nothing but the built inputs,
// which they only read. The runtime blocks every signal of the thread that
// opens a device, so only the calling thread takes signals; the supervising
// parent ends the whole process group on its time limit whatever the
// threads are doing.
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "checks/registry.hpp"
#include "checks/soak/soak.hpp"
#include "json_fields.hpp"
#include "vyx_diag/devices.hpp"
#include "progress.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver/buffers.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_elf.hpp"
#include "vyx_probe/probe.hpp"
#include "vyx_probe/stopwatch.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/process.hpp"

namespace vyx_diag {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vyx_support::log::Level;

// Times one phase into the report and tells the observer: on the wall
// clock, and on the device's own clock as well where `node` keeps one.
class Phase {
public:
    Phase(std::string_view name, std::optional<std::size_t> device, Report& report, RunObserver& observer,
          vyx_driver::NodeInterface* node = nullptr)
        : name_(name), device_(device), report_(report), observer_(observer), stopwatch_(node) {
        observer_.event({.kind = RunEvent::Kind::PhaseBegun, .device = device_, .phase = std::string(name_),
                         .seconds = 0, .soak = {}});
    }
    void finish() {
        const vyx_probe::Lap lap = stopwatch_.lap();
        const double seconds = std::chrono::duration<double>(lap.wall).count();
        std::optional<double> device_seconds;
        if (lap.device) {
            device_seconds = std::chrono::duration<double>(*lap.device).count();
        }
        report_.phases.push_back({std::string(name_), seconds, device_seconds});
        observer_.event({.kind = RunEvent::Kind::PhaseEnded, .device = device_, .phase = std::string(name_),
                         .seconds = seconds, .soak = {}});
        if (device_seconds) {
            VYX_LOG(Level::Info, "vyx_diag", "phase finished", {"phase", name_}, {"seconds", seconds},
                    {"device_seconds", *device_seconds});
        } else {
            VYX_LOG(Level::Info, "vyx_diag", "phase finished", {"phase", name_}, {"seconds", seconds});
        }
    }

private:
    std::string_view name_;
    std::optional<std::size_t> device_;
    Report& report_;
    RunObserver& observer_;
    vyx_probe::Stopwatch stopwatch_;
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

// The build phase of `report`: the application the chosen checks' tiles
// run, the first check's that brings its own, else the probe's; nothing when
// it failed (the report says why).
std::optional<BuiltInputs> build_inputs(const Options& options, Report& report, RunObserver& observer) {
    Progress progress(options.progress ? stderr : nullptr);
    // The configuration image and the application: input and SDK.
    Phase build("build", std::nullopt, report, observer);
    progress.show("building the package");
    auto configuration = vyx_support::read_file(options.configuration, vyx_probe::configuration_limit);
    if (!configuration) {
        ended(report, Result::Error, configuration.error());
        return std::nullopt;
    }
    for (const Check* check : all_checks()) {
        if (!check->chosen(options)) {
            continue;
        }
        if (auto application = check->build(options, report)) {
            if (!*application) {
                ended(report, Result::Error, application->error());
                return std::nullopt;
            }
            build.finish();
            return BuiltInputs{std::move(*configuration), std::move(**application)};
        }
    }
    auto application = vyx_probe::build_application(options.sdk);
    if (!application) {
        ended(report, Result::Error, application.error());
        return std::nullopt;
    }
    build.finish();
    return BuiltInputs{std::move(*configuration), std::move(*application)};
}

// One cycle on the device: open, load, examine.
void check_once(const Options& options, const BuiltInputs& inputs, vyx_driver::NodeInterface& node, Report& report,
                std::optional<std::size_t> device, RunObserver& observer, Progress& progress,
                vyx_driver::TransportBuffers& buffers) {
    // A device reset, initialised and configured, or the reason it is not.
    Phase open("open", device, report, observer, &node);
    const std::optional<vyx_support::Bytes> bootloader = read_bootloader(options, report);
    if (!bootloader) {
        return;
    }
    auto runtime = vyx_runtime::Runtime::open(report.device_path, inputs.configuration, node);
    if (!runtime) {
        ended(report, Result::Error, runtime.error());
        return;
    }
    open.finish();

    // Every tile loaded and started: from here on a failure is the device's.
    Phase load("load", device, report, observer, &node);
    progress.show("loading");
    auto batch_loaded = [&](std::size_t batch, std::size_t batches) {
        progress.show(fmt::format("loading: batch {} of {}", batch, batches));
    };
    const bool timed = std::ranges::any_of(all_checks(), [&](const Check* c) { return c->chosen(options) && c->times_load(); });
    vyx_driver::LoadTimings timings;
    if (auto loaded = runtime->load(inputs.application, *bootloader, 0, batch_loaded, timed ? &timings : nullptr, &buffers);
        !loaded) {
        ended(report, Result::Failed, loaded.error());
        return;
    }
    load.finish();

    // Every chosen tile's context 0 found and classified by every check.
    Phase examine("examine", device, report, observer, &node);
    examine_device(options, inputs.application, runtime->device(), report, progress, timed ? &timings : nullptr);
    examine.finish();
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
            if (phase.device_seconds) {
                it->device_seconds = it->device_seconds.value_or(0) + *phase.device_seconds;
            }
        }
    }
    return sums;
}

// The open, load and examine phases of `report` on the device behind
// `node`, cycle after cycle for a soak. Touches nothing but its arguments,
// so devices may be checked on threads of their own.
void check_device(const Options& options, const BuiltInputs& inputs, vyx_driver::NodeInterface& node, Report& report,
                  std::optional<std::size_t> device, RunObserver& observer, vyx_driver::TransportBuffers& buffers) {
    Progress progress(options.progress ? stderr : nullptr);
    if (!options.soak()) {
        check_once(options, inputs, node, report, device, observer, progress, buffers);
        return;
    }
    // A soak: each cycle starts from the report the build left, and the
    // last one's tiles stand for the device, with every cycle's failures.
    const Report built = report;
    // Without a bound of cycles (0) the duration bounds the soak.
    const std::uint32_t bound = options.duration_seconds ? options.repeat : std::max(options.repeat, 1u);
    Soak soak;
    soak.cycles_requested = bound;
    soak.duration_seconds = options.duration_seconds;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    auto time_is_up = [&] { return options.duration_seconds && elapsed() >= *options.duration_seconds; };
    std::vector<PhaseReport> phases = built.phases;
    for (std::uint32_t number = 1; bound == 0 || number <= bound; ++number) {
        if (number > 1 && time_is_up()) {
            break;
        }
        progress.show(options.duration_seconds
                          ? fmt::format("cycle {}, {:.0f} s left", number, *options.duration_seconds - elapsed())
                          : fmt::format("cycle {} of {}", number, bound));
        Report previous = std::exchange(report, built);
        for (const Check* check : all_checks()) {
            check->carry_over(previous, report);
        }
        report.phases.clear();
        check_once(options, inputs, node, report, device, observer, progress, buffers);
        phases.insert(phases.end(), report.phases.begin(), report.phases.end());
        if (report.tiles.empty() && report.result != Result::Failed) {
            // The cycle could not run at all (the device would not open or
            // take its configuration): the soak ends with the cycles done.
            soak.cut_short = true;
            soak.cut_short_reason =
                fmt::format("cycle {} could not run: {}", number, report.error.value_or("no reason given"));
            break;
        }
        soak.cycles = number;
        soak.seconds = elapsed();
        if (report.tiles.empty()) {
            // Its load failed: a failed cycle, with no tile examined.
            ++soak.failed_loads;
            soak.last_failed_load = SoakLoadFailure{number, report.error.value_or("no reason given")};
        } else {
            count_cycle(report, number, soak);
        }
        observer.event({.kind = RunEvent::Kind::SoakCycleDone, .device = device, .phase = {}, .seconds = 0,
                        .soak = soak_json(soak)});
        if (options.stop_on_failure && soak.failed()) {
            break;
        }
        if (observer.stop_requested()) {
            soak.cut_short = (bound == 0 || number < bound) && !time_is_up();
            if (soak.cut_short) {
                soak.cut_short_reason = "stopped by SIGINT or SIGTERM after the cycle under way";
            }
            break;
        }
    }
    report.phases = summed(phases);
    report.checks.put(std::move(soak));
    // The soak's result stands for the device: failed when any cycle failed,
    // an error when it was cut short without a failure (and the last
    // cycle's own error otherwise), ok only when every cycle asked for ran
    // and passed.
    const Result soaked = soak_check().result(report).value_or(Result::Ok);
    report.result = soaked == Result::Failed ? Result::Failed : std::max(report.result, soaked);
    if (report.result == Result::Error && !report.error) {
        report.error = "the soak was cut short: " + report.checks.find<Soak>()->cut_short_reason.value_or("no reason given");
    }
}

// What the parent knows of a run from its events: each device's finished
// phases, the phases begun and not ended, the soak so far.
struct RunProgress {
    struct Unfinished {
        std::optional<std::size_t> device;
        std::string phase;
    };
    std::vector<PhaseReport> build;
    std::vector<std::vector<PhaseReport>> phases;  // by device
    std::vector<std::optional<json>> soaks;        // by device
    std::vector<Unfinished> unfinished;            // oldest first

    explicit RunProgress(std::size_t devices) : phases(devices), soaks(devices) {}

    void take(const RunEvent& event) {
        if (event.device && *event.device >= phases.size()) {
            return;
        }
        switch (event.kind) {
        case RunEvent::Kind::PhaseBegun: unfinished.push_back({event.device, event.phase}); break;
        case RunEvent::Kind::PhaseEnded:
            (event.device ? phases[*event.device] : build).push_back({event.phase, event.seconds});
            std::erase_if(unfinished, [&](const Unfinished& u) { return u.device == event.device && u.phase == event.phase; });
            break;
        case RunEvent::Kind::SoakCycleDone:
            if (event.device) {
                soaks[*event.device] = event.soak;
            }
            break;
        }
    }
};

// The report of a run stopped by the parent: each device with the phases it
// finished, the one it was in, and a soak's counts of the cycles it finished.
RunReport stopped_run(const Options& options, const DeviceList& devices, const RunProgress& progress,
                      const std::string& reason) {
    // A phase as the error names it: with its device in a list of several.
    auto label = [&](const RunProgress::Unfinished& u) {
        return u.device && devices.device_list ? fmt::format("{} on {}", u.phase, devices.paths[*u.device]) : u.phase;
    };
    std::string error = reason;
    if (!progress.unfinished.empty()) {
        std::string phases;
        for (const RunProgress::Unfinished& u : progress.unfinished) {
            phases += fmt::format("{}{:?}", phases.empty() ? "" : ", ", label(u));
        }
        error += fmt::format(" in phase{} {}, which did not finish", progress.unfinished.size() == 1 ? "" : "s", phases);
    }
    RunReport run = failed_run(options, devices, error);
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
        Report& device = run.devices[i];
        device.phases = progress.build;
        device.phases.insert(device.phases.end(), progress.phases[i].begin(), progress.phases[i].end());
        for (const RunProgress::Unfinished& u : progress.unfinished) {
            if (!u.device || *u.device == i) {
                device.unfinished_phase = u.phase;
            }
        }
        if (progress.soaks[i]) {
            JsonFields fields;
            Soak soak = soak_from_json(*progress.soaks[i], fields);
            if (fields.error().empty()) {
                soak.cut_short = true;
                soak.cut_short_reason = reason;
                device.checks.put(std::move(soak));
            }
        }
    }
    return run;
}

// Tells the supervising parent, one line per event.
class ChannelObserver final : public RunObserver {
public:
    explicit ChannelObserver(vyx_support::ChildChannel& channel) : channel_(channel) {}
    void event(const RunEvent& event) override { channel_.send(event_line(event)); }
    bool stop_requested() const override { return channel_.stop_requested(); }

private:
    vyx_support::ChildChannel& channel_;
};

// Passes events on one at a time, from the threads of several devices.
class SerialObserver final : public RunObserver {
public:
    explicit SerialObserver(RunObserver& observer) : observer_(observer) {}
    void event(const RunEvent& event) override {
        const std::lock_guard lock(mutex_);
        observer_.event(event);
    }
    bool stop_requested() const override { return observer_.stop_requested(); }

private:
    RunObserver& observer_;
    std::mutex mutex_;
};

}  // namespace

std::chrono::nanoseconds max_time(const Options& options) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(options.max_time_seconds));
}

RunReport failed_run(const Options& options, const DeviceList& devices, std::string error) {
    RunReport run;
    run.device_list = devices.device_list;
    run.tool_version = VYX_DIAG_VERSION;
    run.error = error;
    for (const std::string& path : devices.paths) {
        Report device = empty_report(options, path);
        device.error = error;
        run.devices.push_back(std::move(device));
    }
    return run;
}

std::string event_line(const RunEvent& event) {
    static constexpr const char* kinds[] = {"begin", "end", "soak"};
    json line{{"event", kinds[static_cast<std::size_t>(event.kind)]},
              {"device", event.device ? json(*event.device) : json(nullptr)},
              {"phase", event.phase},
              {"seconds", event.seconds}};
    if (event.kind == RunEvent::Kind::SoakCycleDone) {
        line["soak"] = event.soak;
    }
    return line.dump();
}

std::optional<RunEvent> event_from_line(std::string_view text) {
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("event") || !line["event"].is_string()) {
        return std::nullopt;
    }
    RunEvent event;
    const std::string kind = line["event"].get<std::string>();
    if (kind == "begin") {
        event.kind = RunEvent::Kind::PhaseBegun;
    } else if (kind == "end") {
        event.kind = RunEvent::Kind::PhaseEnded;
    } else if (kind == "soak") {
        event.kind = RunEvent::Kind::SoakCycleDone;
        event.soak = line.value("soak", json());
    } else {
        return std::nullopt;
    }
    if (const auto device = line.find("device"); device != line.end() && device->is_number_unsigned()) {
        event.device = device->get<std::size_t>();
    }
    if (const auto phase = line.find("phase"); phase != line.end() && phase->is_string()) {
        event.phase = phase->get<std::string>();
    }
    if (const auto seconds = line.find("seconds"); seconds != line.end() && seconds->is_number()) {
        event.seconds = seconds->get<double>();
    }
    return event;
}

Report empty_report(const Options& options, std::string device_path) {
    Report report;
    report.tool_version = VYX_DIAG_VERSION;
    report.device_path = std::move(device_path);
    report.backend = options.backend;
    report.configuration = options.configuration;
    report.sdk = options.sdk;
    report.timeout_seconds = options.timeout_seconds;
    for (const Check* check : all_checks()) {
        if (check->chosen(options)) {
            check->start(options, report);
        }
    }
    return report;
}

void examine_device(const CheckSettings& settings, const vyx_package::Application& application,
                    vyx_driver::Device& device, Report& report, Progress& progress,
                    const vyx_driver::LoadTimings* load) {
    std::vector<const Check*> chosen;
    for (const Check* check : all_checks()) {
        if (check->chosen(settings)) {
            chosen.push_back(check);
        }
    }
    const Examination examination{
        .settings = settings,
        .application = application,
        .device = device,
        .progress = progress,
        .ends_by_design =
            [&](std::uint32_t status) {
                return std::ranges::any_of(chosen, [&](const Check* check) { return check->ends_by_design(status); });
            },
        .load = load,
    };
    for (const Check* check : chosen) {
        check->examine(examination, report);
    }
    report.result = checks_result(report);
}

RunReport check_devices(const Options& options, const DeviceList& devices, const NodeOpener& open_node,
                        RunObserver& observer) {
    RunReport run;
    run.device_list = devices.device_list;
    run.tool_version = VYX_DIAG_VERSION;
    Report built = empty_report(options, "");
    const std::optional<BuiltInputs> inputs = build_inputs(options, built, observer);
    if (!inputs) {
        run.error = built.error;
        for (const std::string& path : devices.paths) {
            run.devices.push_back(built);
            run.devices.back().device_path = path;
        }
        run.result = Result::Error;
        return run;
    }

    run.devices.resize(devices.paths.size());
    SerialObserver serial(observer);
    // On the model a load is the host's work: more loads at once than cores
    // only take more fresh memory, so the loads take turns on kept buffers.
    // Hardware loads mostly wait for their devices, and all run at once.
    const std::size_t loads_at_once = options.backend == "model"
                                          ? std::max(1u, std::thread::hardware_concurrency())
                                          : devices.paths.size();
    vyx_driver::TransportBuffers buffers(loads_at_once);
    {
        std::vector<std::jthread> threads;
        threads.reserve(devices.paths.size());
        auto check = [&](std::size_t i) {
            Options device_options = options;
            // One line on the terminal cannot show several devices.
            device_options.progress = options.progress && !devices.device_list;
            Report& device = run.devices[i];
            device = built;
            device.device_path = devices.paths[i];
            auto node = open_node(devices.paths[i]);
            if (!node) {
                device.result = Result::Error;
                device.error = node.error();
                return;
            }
            check_device(device_options, *inputs, **node, device, i, serial, buffers);
        };
        for (std::size_t i = 0; i < devices.paths.size(); ++i) {
            try {
                threads.emplace_back(check, i);
            } catch (const std::system_error& error) {
                // No thread for this device: it is checked here, after the others started.
                VYX_LOG(Level::Warn, "vyx_diag", "cannot start a thread for a device; checking it in turn",
                        {"path", devices.paths[i]}, {"error", error.what()});
                check(i);
            }
        }
    }
    run.result = devices.device_list ? devices_result(run.devices) : run.devices.front().result;
    return run;
}

int run(const Options& given, const DeviceList& devices, const NodeOpener& open_node) {
    // The time limit bounds the writing of the reports too. The child's end
    // a little before the parent stops it, so that an output that would
    // block is the child's to name in its own reports; the parent's, after
    // a stop, end with the limit itself.
    const auto limit = max_time(given);
    const auto deadline = Clock::now() + limit;
    Options options = given;
    options.deadline = deadline - std::min<Clock::duration>(limit / 10, std::chrono::seconds(1));
    Options stopped_options = given;
    stopped_options.deadline = deadline;
    RunProgress progress(devices.paths.size());
    auto work = [&](vyx_support::ChildChannel& channel) {
        ChannelObserver observer(channel);
        // The node of the first device is selected before anything is
        // built: a selection that cannot be made (the environment names
        // no device model) stops the run for every device.
        auto first = open_node(devices.paths.front());
        if (!first) {
            return write_reports(failed_run(options, devices, first.error()), options, stdout, stderr);
        }
        auto opener = [&](const std::string& path) -> std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string> {
            if (path == devices.paths.front() && *first) {
                return std::exchange(*first, nullptr);
            }
            return open_node(path);
        };
        return write_reports(check_devices(options, devices, opener, observer), options, stdout, stderr);
    };
    auto take = [&](std::string_view line) {
        if (auto event = event_from_line(line)) {
            progress.take(*event);
        }
    };
    const vyx_support::ChildOutcome outcome =
        vyx_support::run_in_child({.max_time = limit, .graceful_stop = options.soak()}, work, take);
    if (outcome.reason.empty()) {
        return outcome.exit_status;
    }
    // The run was cut short: the parent reports what it knows.
    write_reports(stopped_run(options, devices, progress, outcome.reason), stopped_options, stdout, stderr);
    return 2;
}

}  // namespace vyx_diag
