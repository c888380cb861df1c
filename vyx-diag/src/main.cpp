// vyx-diag CONFIG SDK: runs the probe's application on a device and reports
// every tile that did not stop on TEXCPT_PBRK0. A thin shell: the command
// line, the environment (read here once), the device selection (VYX_DEVICE
// for the device model), and the library does the rest. `vyx-diag map
// REPORT.json` redraws a saved report.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "checks/registry.hpp"
#include "host_memory.hpp"
#include "map_command.hpp"
#include "run.hpp"
#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_device_model/worker_pool.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver.hpp"
#include "vyx_exchange.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/heap.hpp"
#include "vyx_support/last_resort.hpp"
#include "vyx_support/log.hpp"

namespace {

// The environment the program reads, once.
struct Environment {
    std::optional<std::string> no_color;  // NO_COLOR
    device_model::Environment device;     // VYX_DEVICE and the model's VYX_SIM_ variables

    static Environment read() {
        const char* no_color = std::getenv("NO_COLOR");
        return {no_color != nullptr ? std::optional<std::string>(no_color) : std::nullopt,
                device_model::Environment::read(std::getenv)};
    }
};

constexpr const char* exit_statuses = R"(Exit status:
  0  every examined tile stopped on TEXCPT_PBRK0 (and its memory is clean)
  1  the device check failed: a tile in another state, a memory fault, a link figure
     beyond its threshold, or the load failed
  2  the check could not run: usage, environment, input, time limit or internal error

Tiles are named by logical number (0-1471, the numbering programs use); reports
add the physical number and its row and column on the 23 x 64 floor plan.
VYX_DEVICE=sim runs on the device model (VYX_SIM_FAULTS injects faults there).

vyx-diag map REPORT.json [--map FILE.svg] [--color WHEN] redraws a saved JSON
report: its summary, stops and floor plan, and the SVG picture.)";

// The longest wait either time option accepts: a day. Every finite value up
// to it converts to a deadline in nanoseconds without overflow.
constexpr double max_seconds = 86400;

// A number of seconds above 0 and at most max_seconds. NaN, infinities and
// anything beyond are refused here, before they turn into a deadline that
// never comes or wraps around.
CLI::Validator seconds_option() {
    return vyx_diag::positive_number(max_seconds, "seconds", fmt::format("SECONDS in (0, {:g}]", max_seconds));
}

int usage_error(const std::string& message) {
    std::fputs(fmt::format("Error: {}\nRun with --help for more information.\n", message).c_str(), stderr);
    return 2;
}

// The device paths of `list` ("all" or a device list), or why there are
// none. `all` is every /dev/vyxN node present, or on the device model the
// devices it answers (VYX_SIM_DEVICES).
std::expected<std::vector<std::string>, std::string> resolve_devices(const std::string& list, const Environment& environment) {
    if (list != "all") {
        auto paths = vyx_diag::parse_device_list(list);
        if (!paths) {
            return std::unexpected(paths.error().message());
        }
        return *paths;
    }
    if (!environment.device.wants_model().value_or(false)) {
        auto present = vyx_diag::present_device_nodes();
        if (present.empty()) {
            return std::unexpected(std::string("no VYX device nodes (/dev/vyxN) are present"));
        }
        return present;
    }
    auto count = device_model::modelled_device_count(environment.device);
    if (!count) {
        return std::unexpected(count.error().message());
    }
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < *count; ++i) {
        paths.push_back(device_model::device_node_path(i));
    }
    return paths;
}

// Each device's node, selected on its own thread: on the model a model of
// its own whose tiles run on `workers`, on hardware the shared real node.
std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string> node_for_path(
    const std::string& path, const Environment& environment, const std::shared_ptr<device_model::WorkerPool>& workers) {
    device_model::Options model;
    model.workers = workers;
    auto selection = device_model::select_device(path, environment.device, vyx_driver::linux_node(), model);
    if (!selection) {
        return std::unexpected(selection.error().message());
    }
    if (selection->model() != nullptr) {
        VYX_LOG(vyx_support::log::Level::Info, "vyx_diag", "running on the device model, not on hardware",
                {"VYX_DEVICE", "sim"}, {"node", selection->model()->options().node_path});
    }
    auto owner = std::make_shared<device_model::NodeSelection>(std::move(*selection));
    return std::shared_ptr<vyx_driver::NodeInterface>(owner, &owner->node());
}

// The host memory a run may take: as given, else what the kernel counts
// as available; nothing when it cannot tell.
std::optional<vyx_diag::HostMemory> host_memory_for(const std::optional<std::uint64_t>& given) {
    if (given) {
        return vyx_diag::HostMemory{.bytes = *given, .source = "--host-memory"};
    }
    auto meminfo = vyx_support::read_file("/proc/meminfo", std::size_t{1} << 20);
    if (!meminfo) {
        return std::nullopt;
    }
    const auto bytes =
        vyx_diag::mem_available(std::string_view(reinterpret_cast<const char*>(meminfo->data()), meminfo->size()));
    if (!bytes) {
        return std::nullopt;
    }
    return vyx_diag::HostMemory{.bytes = *bytes, .source = "MemAvailable in /proc/meminfo"};
}

}  // namespace

int main(int argc, char** argv) {
    vyx_support::place_heap_on_huge_pages();
    vyx_support::install_last_resort_handler();
    const Environment environment = Environment::read();
    if (argc >= 2 && std::string_view(argv[1]) == "map") {
        return vyx_diag::map_command(argc - 1, argv + 1, environment.no_color);
    }
    CLI::App app("Runs the stallmark application on every tile of a VYX device and reports the tiles that did "
                 "not stop on TEXCPT_PBRK0.",
                 "vyx-diag");
    app.set_version_flag("--version", "vyx-diag " VYX_DIAG_VERSION);
    app.footer(exit_statuses);
    vyx_diag::Options options;
    std::string tiles = "all";
    app.add_option("CONFIG", options.configuration, "device configuration image")->required();
    app.add_option("SDK", options.sdk, "directory of the installed device SDK")->required();
    std::string checks = "boot";
    std::string described;
    for (const vyx_diag::Check* check : vyx_diag::all_checks()) {
        if (check->named_by_user()) {
            described += fmt::format("{}{} ({})", described.empty() ? "" : ", ", check->name(), check->description());
        }
    }
    app.add_option("--checks", checks, "checks to run, comma-separated: " + described)->capture_default_str();
    for (const vyx_diag::Check* check : vyx_diag::all_checks()) {
        check->add_options(app, options);
    }
    // Each check's wait: the first is every run's, the others come with their check.
    double timeout = 0;
    std::string waits;
    for (const vyx_diag::Check* check : vyx_diag::all_checks()) {
        if (check->timeout_seconds() > 0) {
            waits += fmt::format("{}{:g} {} the {} check", waits.empty() ? "" : ", ", check->timeout_seconds(),
                                 waits.empty() ? "for" : "with", check->name());
        }
    }
    CLI::Option* timeout_option = app.add_option("--timeout", timeout,
                   fmt::format("seconds to wait for the tiles to stop (above 0, at most {:g}); default {} (ample for "
                               "all 1472 tiles on hardware; on the device model, seconds of device time, see "
                               "VYX_SIM_CLOCK)",
                               max_seconds, waits))
        ->check(seconds_option());
    CLI::Option* repeat_option = app.add_option("--repeat", options.repeat,
                   "run the checks N times on each device, each time reset, configured and loaded anew (a soak); "
                   "the report counts each tile's failed cycles and calls it solid or intermittent; SIGINT or SIGTERM ends it "
                   "after the current cycle, with the reports of the cycles done marked cut short (exit status 2 "
                   "when no cycle failed)")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    double duration = 0;
    CLI::Option* duration_option = app.add_option("--duration", duration,
                   fmt::format("a soak for SECONDS: cycles until they have passed (at least one; at most --repeat "
                               "when given); --max-time still bounds the whole run (above 0, at most {:g})",
                               max_seconds))
        ->check(seconds_option());
    app.add_flag("--stop-on-failure", options.stop_on_failure,
                 "end a soak after the first cycle in which a tile or the load failed");
    app.add_option("--tiles", tiles, "logical tiles to examine: all, or a list like 0-63,100")->capture_default_str();
    app.add_option("--max-time", options.max_time_seconds,
                   fmt::format("seconds the whole run may take, the writing of reports and SDK programs included (above 0, "
                               "at most {:g}); then it is stopped (exit status 2)",
                               max_seconds))
        ->capture_default_str()
        ->check(seconds_option());
    std::optional<std::uint64_t> host_memory;
    app.add_option("--host-memory", host_memory,
                   "on the device model, refuse a run estimated to take more host memory than SIZE (like 8G); "
                   "default: MemAvailable of /proc/meminfo")
        ->transform(CLI::AsSizeValue(false))
        ->type_name("SIZE");
    app.add_option("--json", options.json, "write the JSON report to FILE (-: standard output, in place of the human report)")->type_name("FILE");
    app.add_option("--prometheus", options.prometheus, "write Prometheus metrics to FILE, atomically")
        ->type_name("FILE");
    std::optional<std::string> devices;
    app.add_option("--devices", devices,
                   "check several devices at once: all (every /dev/vyxN), or a list like 0-3,5; one report with a "
                   "section per device, exit status 1 when any device's check failed")
        ->type_name("LIST");
    app.add_flag("--quiet,-q", options.quiet, "print nothing on standard output (errors still go to standard error)");
    app.add_option("--map", options.map, "write the floor plan as an SVG picture to FILE, atomically")->type_name("FILE.svg");
    std::string color = "auto";
    app.add_option("--color", color, "colour the terminal map: auto (a terminal, NO_COLOR unset), always, never")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);
        }
        return usage_error(error.what());
    }
    const auto chosen = vyx_diag::parse_check_list(checks);
    if (!chosen) {
        return usage_error(fmt::format("--checks: {}", chosen.error().message()));
    }
    options.checks = *chosen;
    if (duration_option->count() > 0) {
        options.duration_seconds = duration;
        // Without --repeat only the time bounds the cycles.
        if (repeat_option->count() == 0) {
            options.repeat = 0;
        }
    }
    options.timeout_seconds = timeout_option->count() > 0 ? timeout : vyx_diag::default_timeout_seconds(options);
    // A log setting that cannot be honoured is an environment error: the check does not run.
    if (auto logging = vyx_support::log::install_stderr_sink({std::getenv("VYX_LOG"), std::getenv("VYX_LOG_FORMAT")}); !logging) {
        std::fputs(vyx_support::format_report(logging.error()).c_str(), stderr);
        return 2;
    }

    auto logical = vyx_diag::parse_tile_list(tiles, vyx_exchange::k7m0_tile_count);
    if (!logical) {
        return usage_error(fmt::format("--tiles: {}", logical.error().message()));
    }
    options.tiles = std::move(*logical);
    options.color = *vyx_diag::color_mode_from_name(color);
    options.no_color = environment.no_color;
    options.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    options.backend = environment.device.wants_model().value_or(false) ? "model" : "hardware";

    vyx_diag::DeviceList list{.paths = {"/dev/vyx0"}, .device_list = false};
    if (devices) {
        if (auto parsed = vyx_diag::parse_device_list(*devices); *devices != "all" && !parsed) {
            return usage_error(fmt::format("--devices: {}", parsed.error().message()));
        }
        auto paths = resolve_devices(*devices, environment);
        if (!paths) {
            if (auto outputs = vyx_diag::check_output_paths(options, {}, true); !outputs) {
                return usage_error(outputs.error().message());
            }
            options.deadline = std::chrono::steady_clock::now() + vyx_diag::max_time(options);
            vyx_diag::write_reports(vyx_diag::failed_run(options, {.paths = {}, .device_list = true}, paths.error()),
                                    options, stdout, stderr);
            return 2;
        }
        list = {.paths = std::move(*paths), .device_list = true};
    }
    // Every output, each device's map included, is checked once its name is known.
    if (auto outputs = vyx_diag::check_output_paths(options, list.paths, list.device_list); !outputs) {
        return usage_error(outputs.error().message());
    }
    // On the model every device's tile memory is the host's: a run that
    // would not fit is refused before it starts.
    if (const auto available = options.backend == "model" ? host_memory_for(host_memory) : std::nullopt) {
        if (auto refused = vyx_diag::beyond_host_memory(options, list.paths.size(), *available)) {
            // An error in every device's section, written within --max-time.
            options.deadline = std::chrono::steady_clock::now() + vyx_diag::max_time(options);
            vyx_diag::write_reports(vyx_diag::failed_run(options, list, std::move(*refused)), options, stdout, stderr);
            return 2;
        }
    }
    // The modelled devices of the run share one pool of the threads the
    // environment asks for (its workers start on the first job, in the child
    // that runs the check). A malformed value is left to the selection, which
    // reports it for each device.
    std::shared_ptr<device_model::WorkerPool> workers;
    if (auto model = environment.device.model_options(); model && environment.device.wants_model().value_or(false)) {
        workers = std::make_shared<device_model::WorkerPool>(
            model->threads != 0 ? model->threads : std::max(1u, std::thread::hardware_concurrency()));
    }
    return vyx_diag::run(options, list, [&](const std::string& path) { return node_for_path(path, environment, workers); });
}
