// vyx-diag CONFIG SDK: runs the probe's application on a device and reports
// every tile that did not stop on TEXCPT_PBRK0. A thin shell: the command
// line, the device selection (VYX_DEVICE=sim for the device model), the time
// limit, and the library does the rest. `vyx-diag map REPORT.json` redraws a
// saved report.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "devices_command.hpp"
#include "json_fields.hpp"
#include "vyx_device_model.hpp"
#include "vyx_diag/checks/soak.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/diag.hpp"
#include "vyx_diag/map_command.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_exchange.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/last_resort.hpp"

namespace {

constexpr const char* exit_statuses = R"(Exit status:
  0  every examined tile stopped on TEXCPT_PBRK0 (and its memory is clean)
  1  the device check failed: a tile in another state, a memory fault, or the load failed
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
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
                value <= 0 || value > max_seconds) {
                return fmt::format("Value {} not in range: expected seconds above 0 and at most {:g}", text, max_seconds);
            }
            return {};
        },
        fmt::format("SECONDS in (0, {:g}]", max_seconds));
}

int usage_error(const std::string& message) {
    std::fputs(fmt::format("Error: {}\nRun with --help for more information.\n", message).c_str(), stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vyx_support::install_last_resort_handler();
    if (argc >= 2 && std::string_view(argv[1]) == "map") {
        return vyx_diag::map_command(argc - 1, argv + 1);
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
    app.add_option("--checks", checks,
                   "checks to run, comma-separated: boot (does every tile boot, run and stop on TEXCPT_PBRK0), "
                   "memory (every tile tests its free memory, March C- and an address pass; the boot check runs "
                   "with it)")
        ->capture_default_str();
    double timeout = vyx_diag::boot_timeout_seconds;
    CLI::Option* timeout_option = app.add_option("--timeout", timeout,
                   fmt::format("seconds to wait for the tiles to stop (above 0, at most {:g}); default {:g} for the "
                               "boot check, {:g} with the memory check (ample for all 1472 tiles on hardware; on the "
                               "device model, seconds of device time, see VYX_SIM_CLOCK)",
                               max_seconds, vyx_diag::boot_timeout_seconds, vyx_diag::memory_timeout_seconds))
        ->check(seconds_option());
    app.add_option("--repeat", options.repeat,
                   "run the checks N times on each device, each time reset, configured and loaded anew (a soak); "
                   "the report counts each tile's failed cycles and calls it solid or intermittent; SIGINT or SIGTERM ends it "
                   "after the current cycle, with the reports of the cycles done marked cut short")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    double duration = 0;
    CLI::Option* duration_option = app.add_option("--duration", duration,
                   fmt::format("a soak for SECONDS: cycles until they have passed (at least one; at most --repeat "
                               "when given); --max-time still bounds the whole run (above 0, at most {:g})",
                               max_seconds))
        ->check(seconds_option());
    app.add_flag("--stop-on-failure", options.stop_on_failure,
                 "end a soak after the first cycle in which a tile failed");
    app.add_option("--tiles", tiles, "logical tiles to examine: all, or a list like 0-63,100")->capture_default_str();
    app.add_option("--max-time", options.max_time_seconds,
                   fmt::format("seconds the whole run may take, SDK programs included (above 0, at most {:g}); then it "
                               "is stopped (exit status 2)",
                               max_seconds))
        ->capture_default_str()
        ->check(seconds_option());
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
    options.memory_check = chosen->memory;
    if (duration_option->count() > 0) {
        options.duration_seconds = duration;
    }
    options.timeout_seconds = timeout_option->count() > 0 ? timeout
                              : options.memory_check ? vyx_diag::memory_timeout_seconds
                                                     : vyx_diag::boot_timeout_seconds;
    if (auto outputs = vyx_diag::check_output_paths(options); !outputs) {
        return usage_error(outputs.error().message());
    }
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
    options.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    const auto environment = device_model::Environment::read(std::getenv);
    options.backend = environment.wants_model().value_or(false) ? "model" : "hardware";
    if (devices) {
        if (auto list = vyx_diag::parse_device_list(*devices); *devices != "all" && !list) {
            return usage_error(fmt::format("--devices: {}", list.error().message()));
        }
        return vyx_diag::run_devices_command(options, *devices, environment);
    }

    const auto max_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options.max_time_seconds));
    auto supervised = vyx_diag::supervise(max_time, [&](vyx_diag::PhaseObserver& observer) {
        auto selection = device_model::select_node(environment, vyx_driver::linux_node());
        if (!selection) {
            auto report = vyx_diag::empty_report(options);
            report.error = selection.error().message();
            return vyx_diag::write_reports(vyx_diag::single_device_run(std::move(report)), options, stdout, stderr);
        }
        if (selection->model() != nullptr) {
            VYX_LOG(vyx_support::log::Level::Info, "vyx_diag", "running on the device model, not on hardware",
                    {"VYX_DEVICE", "sim"}, {"node", selection->model()->options().node_path});
        }
        auto report = vyx_diag::run_check(options, selection->node(), observer);
        return vyx_diag::write_reports(vyx_diag::single_device_run(std::move(report)), options, stdout, stderr);
    }, options.repeat > 1 || options.duration_seconds.has_value());
    if (supervised.reason.empty()) {
        return supervised.exit_status;
    }
    // The run was cut short: the parent reports what it knows.
    auto report = vyx_diag::empty_report(options);
    report.phases = supervised.phases;
    report.unfinished_phase = supervised.unfinished_phase;
    report.error = supervised.unfinished_phase
                       ? fmt::format("{} in phase {:?}, which did not finish", supervised.reason, *supervised.unfinished_phase)
                       : supervised.reason;
    // A soak keeps the counts of the cycles it finished.
    if (!supervised.soak_record.empty()) {
        const auto record = nlohmann::json::parse(supervised.soak_record, nullptr, false);
        vyx_diag::JsonFields fields;
        vyx_diag::Soak soak = vyx_diag::soak_from_json(record, fields);
        if (fields.error().empty()) {
            soak.cut_short = true;
            report.soak = std::move(soak);
        }
    }
    vyx_diag::write_reports(vyx_diag::single_device_run(std::move(report)), options, stdout, stderr);
    return 2;
}
