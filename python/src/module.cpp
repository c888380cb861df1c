// The native part of the Python package `vyx`: devices (hardware or the
// device model), the probe, vyx-diag's checks and reports, and (debug.cpp)
// vyx-debug's session, over the same C++ code the command-line tools run.
// The package's Python files only re-export what is defined here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checks/registry.hpp"
#include "module.hpp"
#include "run.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/tiles.hpp"

using namespace vyx_python;

namespace {

// ---- The probe ---------------------------------------------------------------------

struct Trap {
    // Physical tile number, as the probe reports it.
    std::uint16_t tile;
    std::uint32_t pc;
    std::uint32_t status;
    std::string exception;
};

// Opens the default device when none is given, and only its first node path. The watch runs
// without the GIL.
Trap probe(const std::string& configuration, const std::string& sdk, std::shared_ptr<Device> device) {
    if (device == nullptr) {
        device = open_device(std::nullopt);
    }
    auto node = device->open(device->paths().front());
    if (!node) {
        PyErr_SetString(error_types().device_error.ptr(), node.error().c_str());
        throw py::error_already_set();
    }
    auto trap = run_released([&] { return vyx_probe::watch_trap(configuration, sdk, **node); });
    if (!trap) {
        raise(error_types().device_error, trap.error());
    }
    // The exception is copied into a std::string so the returned Trap owns its name.
    return {trap->tile, trap->pc, trap->status, std::string(trap->exception.architecture_name())};
}

// ---- Reports -----------------------------------------------------------------------

// A run's report, written by the same writers as the command line's.
struct Report {
    // The run report, shared by every output writer below.
    vyx_diag::RunReport run;

    std::string to_json() const { return vyx_diag::json_text(run); }
    std::string to_prometheus() const { return vyx_diag::prometheus_text(run); }
    std::string to_text() const { return vyx_diag::human_text(run); }
    // The floor plan of each device; one for a run of one device.
    std::vector<std::string> to_svg() const {
        // One SVG per device section, in the order of run.devices.
        std::vector<std::string> pictures;
        for (const vyx_diag::Report& device : run.devices) {
            pictures.push_back(vyx_diag::svg_map(device));
        }
        return pictures;
    }
    std::string result() const { return std::string(vyx_diag::result_name(run.result)); }
    int exit_status() const { return vyx_diag::exit_status(run.result); }
    // Each device's section as Python values: its tiles and its checks' records by name.
    py::list devices() const {
        py::list sections;
        for (const vyx_diag::Report& device : run.devices) {
            // Each device is converted to JSON first. Its `checks` array is then replaced by a
            // dict keyed by each record's name; a record without a name is keyed "", and a later
            // record with the same name replaces an earlier one.
            nlohmann::json section(device);
            // A run of the boot check alone lists no checks: its record is the section's tiles.
            py::dict by_name;
            if (auto checks = section.find("checks"); checks != section.end() && checks->is_array()) {
                for (const auto& record : *checks) {
                    by_name[py::str(record.value("name", ""))] = to_python(record);
                }
                // The array is removed so that the section carries its checks only as the `checks`
                // attribute set below.
                section.erase(checks);
            }
            py::object value = to_python(section);
            value.attr("checks") = by_name;
            value.attr("path") = device.device_path;
            sections.append(value);
        }
        return sections;
    }
};

// Ends a soak after its cycle under way when Ctrl-C is pressed.
class StopOnRequest final : public vyx_diag::RunObserver {
public:
    // Events are ignored; only the stop request is used.
    void event(const vyx_diag::RunEvent&) override {}
    // check_devices asks this to decide whether to start another soak cycle.
    bool stop_requested() const override { return stop.load(); }
    std::atomic<bool> stop{false};
};

Report run_checks(const std::string& configuration, const std::string& sdk, std::shared_ptr<Device> device,
                  std::optional<std::vector<std::shared_ptr<Device>>> devices, std::vector<std::string> checks,
                  std::optional<double> timeout, std::uint32_t repeat, std::optional<double> duration,
                  std::optional<std::string> tiles, bool stop_on_failure) {
    // device and devices are mutually exclusive.
    if (device != nullptr && devices) {
        throw py::value_error("give device or devices, not both");
    }
    if (repeat == 0) {
        throw py::value_error("repeat: at least 1 cycle");
    }
    vyx_diag::Options options;
    options.configuration = configuration;
    options.sdk = sdk;
    // The names are joined with commas, so ["boot", "memory"] is parsed as "boot,memory", the same
    // way the command line parses its list.
    auto chosen = vyx_diag::parse_check_list(fmt::format("{}", fmt::join(checks, ",")));
    if (!chosen) {
        throw py::value_error(fmt::format("checks: {}", chosen.error().message()));
    }
    options.checks = *chosen;
    // The default timeout depends on the chosen checks, so it is set after options.checks.
    options.timeout_seconds = timeout.value_or(vyx_diag::default_timeout_seconds(options));
    // Written as !(x > 0) so that NaN is rejected too.
    if (!(options.timeout_seconds > 0) || options.timeout_seconds > 86400) {
        throw py::value_error("timeout: seconds above 0 and at most 86400");
    }
    options.repeat = repeat;
    options.duration_seconds = duration;
    options.stop_on_failure = stop_on_failure;
    if (tiles) {
        // Tile lists are checked against the tile count of the k7m0 topology.
        auto logical = vyx_diag::parse_tile_list(*tiles, vyx_exchange::k7m0_tile_count);
        if (!logical) {
            throw py::value_error(fmt::format("tiles: {}", logical.error().message()));
        }
        options.tiles = std::move(*logical);
    }

    // Each node path belongs to the device that gives it.
    std::vector<std::shared_ptr<Device>> owners = devices ? *devices : std::vector{device ? device : open_device({})};
    // device_list starts true only when `devices` was given.
    vyx_diag::DeviceList list{.paths = {}, .device_list = devices.has_value()};
    std::vector<std::shared_ptr<Device>> owner_of;
    for (const auto& owner : owners) {
        if (owner == nullptr) {
            throw py::type_error("devices: a list of vyx.Device");
        }
        // owner_of runs in parallel with list.paths: entry i is the Device that gave path i.
        for (std::string& path : owner->paths()) {
            list.paths.push_back(std::move(path));
            owner_of.push_back(owner);
        }
    }
    // A single device with several paths, such as a model with devices > 1, is reported as a
    // device list too.
    if (!list.device_list && list.paths.size() > 1) {
        list.device_list = true;
    }
    // The backend name is taken from the first device alone.
    options.backend = owners.front()->model() ? "model" : "hardware";
    for (const auto& owner : owners) {
        owner->pool();  // made here, under the GIL
    }
    auto open_node = [&](const std::string& path) {
        // Maps a path back to its owner by its first position in list.paths; if two devices give
        // the same path, the first one opens it.
        const auto at = std::ranges::find(list.paths, path) - list.paths.begin();
        return owner_of[static_cast<std::size_t>(at)]->open(path);
    };

    StopOnRequest observer;
    Report report;
    // The run happens without the GIL. Ctrl-C sets observer.stop, so the soak ends after the cycle
    // under way.
    report.run = run_released([&] { return vyx_diag::check_devices(options, list, open_node, observer); },
                              [&] { observer.stop = true; });
    // The finish stamp is added after the run returns, whatever its result.
    vyx_diag::stamp_finished(report.run);
    return report;
}

Report load_report(const std::string& path) {
    // The saved report is limited to 64 MiB (64 << 20 = 67,108,864 bytes).
    auto text = vyx_support::read_file(path, std::size_t{64} << 20);
    if (!text) {
        raise(error_types().report_error, text.error());
    }
    // The file's bytes are parsed as text, in place.
    auto run = vyx_diag::read_run_report(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!run) {
        raise(error_types().report_error, run.error());
    }
    return Report{std::move(*run)};
}

}  // namespace

PYBIND11_MODULE(_vyx, m) {
    m.doc() = "The VYX host stack: devices, the stallmark probe and vyx-diag's checks.";

    // Python's Exception is the base of vyx.Error.
    py::object base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    ErrorTypes& errors = error_types();
    // PyErr_NewExceptionWithDoc returns a new reference, so reinterpret_steal takes ownership of
    // it. DeviceError, ReportError and DebugError all derive from vyx.Error.
    errors.error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "vyx.Error", "An error of the VYX stack: str() is the message and its causes; .message, .causes.",
        base.ptr(), nullptr));
    errors.device_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "vyx.DeviceError", "The device could not be opened, configured, loaded or read.", errors.error.ptr(),
        nullptr));
    errors.report_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "vyx.ReportError", "A saved report could not be read, or failed its validation.", errors.error.ptr(),
        nullptr));
    // The types are kept in error_types() so that raise() and raise_debug() elsewhere throw these
    // same objects.
    m.attr("Error") = errors.error;
    m.attr("DeviceError") = errors.device_error;
    errors.debug_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "vyx.DebugError", "A debugger operation failed: the tile is not stopped, a bad address, a continue that "
        "ran out of time, or the session is closed.", errors.error.ptr(), nullptr));
    m.attr("ReportError") = errors.report_error;
    m.attr("DebugError") = errors.debug_error;

    // A shared_ptr holder lets one Device be passed to probe, diag.run and debug.Session and
    // shared by all of them.
    py::class_<Device, std::shared_ptr<Device>>(m, "Device", "A device to run on: hardware, or the device model.")
        .def_property_readonly("model", &Device::model, "True for the device model.")
        .def_property_readonly("paths", &Device::paths, "The node path of each of its devices.")
        .def("__repr__", [](const Device& device) {
            // A model reports its number of modelled devices; hardware reports its node path.
            return device.model() ? fmt::format("<vyx.Device model, {} device(s)>", device.paths().size())
                                  : fmt::format("<vyx.Device {}>", device.path);
        });

    m.def("open_device", &open_device, py::arg("path") = py::none(),
          "The real device at node `path` (default /dev/vyx0).");
    m.def("model_device", &model_device, py::kw_only(), py::arg("faults") = py::none(), py::arg("seed") = py::none(),
          py::arg("threads") = py::none(), py::arg("devices") = 1, py::arg("clock") = py::none(),
          "The device model: `faults` as in VYX_SIM_FAULTS, `seed` as VYX_SIM_SEED (SEED or SEED/LOAD), `threads` "
          "(one per core by default), `devices` modelled devices, `clock` 'device' (default) or 'wall'. A bad "
          "setting raises ValueError naming it.");

    py::class_<Trap>(m, "TrapReport", "What the probe's watched tile stopped on.")
        .def_readonly("tile", &Trap::tile, "physical tile number")
        .def_readonly("pc", &Trap::pc)
        .def_readonly("status", &Trap::status, "context status word")
        .def_readonly("exception", &Trap::exception, "the exception's architecture name, e.g. TEXCPT_PBRK0")
        .def_property_readonly("ok", [](const Trap& trap) { return trap.exception == "TEXCPT_PBRK0"; },
                               "True when the tile stopped on TEXCPT_PBRK0, as the probe requires")
        .def("__str__",
             [](const Trap& trap) {
                 return fmt::format("tile={} pc={:#010x} status={:#010x} exception={}", trap.tile, trap.pc,
                                    trap.status, trap.exception);
             })
        .def("__repr__", [](const Trap& trap) {
            return fmt::format("TrapReport(tile={}, pc={:#010x}, status={:#010x}, exception='{}')", trap.tile,
                               trap.pc, trap.status, trap.exception);
        });

    m.def("probe", &probe, py::arg("config"), py::arg("sdk"), py::kw_only(), py::arg("device") = py::none(),
          "stallmark: build one program per tile, load the application onto `device` (hardware by default) and "
          "watch the first tile until it stops. Returns the TrapReport whatever it stopped on; raises "
          "vyx.DeviceError when a step fails or the tile does not stop within 2 s.");

    py::module_ diag = m.def_submodule("diag", "vyx-diag's checks and reports.");
    py::class_<Report>(diag, "Report", "A vyx-diag report: a section per device, written as the command line writes it.")
        .def_property_readonly("result", &Report::result, "'ok', 'failed' or 'error'")
        .def_property_readonly("exit_status", &Report::exit_status, "vyx-diag's exit status for it: 0, 1 or 2")
        .def_property_readonly("error", [](const Report& report) { return report.run.error; },
                               "why the run could not run, or None")
        .def_property_readonly("devices", &Report::devices,
                               "each device's section: .path, .result, .tiles, .checks (the records of the checks "
                               "beside the boot check, by name), .phases, as in the JSON report")
        .def("to_json", &Report::to_json, "the JSON report, byte for byte as --json writes it")
        .def("to_prometheus", &Report::to_prometheus, "the metrics, byte for byte as --prometheus writes them")
        .def("to_svg", &Report::to_svg, "the floor plan of each device as SVG, as --map writes it")
        .def("to_text", &Report::to_text, "the human report");
    // Runs only the boot check unless `checks` is given.
    diag.def("run", &run_checks, py::arg("config"), py::arg("sdk"), py::kw_only(), py::arg("device") = py::none(),
             py::arg("devices") = py::none(), py::arg("checks") = std::vector<std::string>{"boot"},
             py::arg("timeout") = py::none(), py::arg("repeat") = 1, py::arg("duration") = py::none(),
             py::arg("tiles") = py::none(), py::arg("stop_on_failure") = false,
             "vyx-diag CONFIG SDK: the `checks` ('boot', 'memory', 'link') on `device`, or on each of `devices`. "
             "`timeout` in seconds (device time on the model; the longest default of the checks), `repeat` "
             "cycles or `duration` seconds for a soak, `tiles` a list like '0-99,300'. Returns the Report; a "
             "failed check is its result, not an exception. Ctrl-C ends a soak after its cycle under way and "
             "raises KeyboardInterrupt.");
    diag.def("load", &load_report, py::arg("path"),
             "A saved JSON report, read with the validation of `vyx-diag map`; raises vyx.ReportError naming "
             "what is wrong.");

    // Added last, after error_types() holds every exception type, including debug_error, which the
    // debug module raises.
    add_debug(m);
}
