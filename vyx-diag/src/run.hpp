// A run of vyx-diag: the chosen checks on a list of devices (one device is a
// list of one), as named steps, each one phase: build the application once,
// then on every device open and configure it, load, examine; a soak repeats
// the device's steps. The run happens in a child process bounded in time;
// the child tells the parent what it does as events, so that a run cut
// short still reports each device's finished phases and soak counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/check.hpp"
#include "vyx_diag/output.hpp"
#include "progress.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_package.hpp"

namespace vyx_diag {

// Everything a run is told: what to check, where the reports go, its bounds.
struct Options : CheckSettings, Outputs {
    std::string configuration;
    double max_time_seconds = 300;
    // Progress lines on standard error (a terminal, not quiet).
    bool progress = false;
    // Facts about the run's surroundings, for the report.
    std::string backend = "hardware";
};

// The devices a run checks, by node path. Without `device_list` the one
// device is reported as a run on one device.
struct DeviceList {
    std::vector<std::string> paths;
    bool device_list = false;
};

// Something a run did, as the child tells the parent.
struct RunEvent {
    enum class Kind { PhaseBegun, PhaseEnded, SoakCycleDone };
    Kind kind = Kind::PhaseBegun;
    // The device's place in the list; none for the run's own phase, the build.
    std::optional<std::size_t> device;
    // "build", "open", "load", "examine".
    std::string phase;
    double seconds = 0;
    // After a soak cycle: the soak so far, as its record.
    nlohmann::json soak;
};
// One line of text each way, for the pipe between child and parent.
std::string event_line(const RunEvent& event);
std::optional<RunEvent> event_from_line(std::string_view line);

// Hears a run's events, from several threads, and may ask a soak to end.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void event(const RunEvent& event) = 0;
    // True once the soak is to end after its current cycle.
    virtual bool stop_requested() const { return false; }
};

// A report with the options' facts filled in and every chosen check's empty
// record, no phases and no tiles.
Report empty_report(const Options& options, std::string device_path);

// The run of `devices` that ended with `error` before any device was
// checked: each device's section carries the error as well.
RunReport failed_run(const Options& options, const DeviceList& devices, std::string error);

// --max-time as a duration: it bounds the whole run, the writing of the
// reports included.
std::chrono::nanoseconds max_time(const Options& options);

// The node to drive the device at a path with, or why there is none.
// Called once per device, on its thread.
using NodeOpener =
    std::function<std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string>(const std::string& path)>;

// What the build phase makes once for any number of devices.
struct BuiltInputs {
    std::vector<std::uint8_t> configuration;
    vyx_package::Application application;
};

// Every chosen check's examination of the loaded `device`, in the
// registry's order, and the report's result from their records.
void examine_device(const CheckSettings& settings, const vyx_package::Application& application,
                    vyx_driver::Device& device, Report& report, Progress& progress,
                    const vyx_driver::LoadTimings* load = nullptr);

// Builds the inputs once (phase "build"), then checks every device of
// `devices` on a thread of its own, its cycles repeated for a soak. Never
// fails: how each device's check ended is in its section.
RunReport check_devices(const Options& options, const DeviceList& devices, const NodeOpener& open_node,
                        RunObserver& observer);

// The whole run in a child process bounded by --max-time, its reports
// written by the child, or by the parent from the child's events when the
// run was cut short. Returns the exit status.
int run(const Options& options, const DeviceList& devices, const NodeOpener& open_node);

}  // namespace vyx_diag
