// The --devices form of the program. `all` is every /dev/vyxN node present,
// or on the device model the devices it answers (VYX_SIM_DEVICES). Each
// device's node is selected on its own thread: on the model a model of its
// own, on hardware the shared real node.
#include "devices_command.hpp"

#include <fmt/format.h>

#include "vyx_device_model/devices.hpp"
#include "vyx_device_model/worker_pool.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_driver.hpp"

namespace vyx_diag {

namespace {

// The device paths of `list`, or why there are none.
std::expected<std::vector<std::string>, std::string> resolve(const std::string& list,
                                                             const device_model::Environment& environment) {
    if (list != "all") {
        auto paths = parse_device_list(list);
        if (!paths) {
            return std::unexpected(paths.error().message());
        }
        return *paths;
    }
    if (!environment.wants_model().value_or(false)) {
        auto present = present_device_nodes();
        if (present.empty()) {
            return std::unexpected(std::string("no VYX device nodes (/dev/vyxN) are present"));
        }
        return present;
    }
    auto count = device_model::modelled_device_count(environment);
    if (!count) {
        return std::unexpected(count.error().message());
    }
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < *count; ++i) {
        paths.push_back(device_model::device_node_path(i));
    }
    return paths;
}

// The node for `path`; on the model, a model of its own whose tiles run on `workers`.
std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string> open_node(
    const std::string& path, const device_model::Environment& environment,
    const std::shared_ptr<device_model::WorkerPool>& workers) {
    device_model::Options model;
    model.workers = workers;
    auto selection = device_model::select_device(path, environment, vyx_driver::linux_node(), model);
    if (!selection) {
        return std::unexpected(selection.error().message());
    }
    auto owner = std::make_shared<device_model::NodeSelection>(std::move(*selection));
    return std::shared_ptr<vyx_driver::NodeInterface>(owner, &owner->node());
}

}  // namespace

int run_devices_command(const Options& options, const std::string& list,
                        const device_model::Environment& environment) {
    auto paths = resolve(list, environment);
    if (!paths) {
        RunReport report = failed_devices_report(options, {}, paths.error());
        write_reports(std::move(report), options, stdout, stderr);
        return 2;
    }
    const auto max_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options.max_time_seconds));
    auto supervised = supervise(max_time, [&](PhaseObserver& observer) {
        // The environment (VYX_DEVICE, VYX_SIM_DEVICES, VYX_SIM_FAULTS) is
        // checked once for the whole run, before anything is built.
        auto checked = device_model::select_device(paths->front(), environment, vyx_driver::linux_node());
        if (!checked) {
            RunReport report = failed_devices_report(options, *paths, checked.error().message());
            return write_reports(std::move(report), options, stdout, stderr);
        }
        // The modelled devices share one pool of the size the environment gives.
        std::shared_ptr<device_model::WorkerPool> workers;
        if (const device_model::DeviceModel* model = checked->model()) {
            workers = std::make_shared<device_model::WorkerPool>(model->options().threads);
        }
        const NodeOpener open = [&](const std::string& path) { return open_node(path, environment, workers); };
        RunReport report = run_devices(options, *paths, open, observer);
        return write_reports(std::move(report), options, stdout, stderr);
    }, options.repeat > 1 || options.duration_seconds.has_value());
    if (supervised.reason.empty()) {
        return supervised.exit_status;
    }
    // The run was cut short: the parent reports what it knows.
    std::string error = supervised.reason;
    if (!supervised.unfinished_phases.empty()) {
        std::string phases;
        for (const std::string& phase : supervised.unfinished_phases) {
            phases += fmt::format("{}{:?}", phases.empty() ? "" : ", ", phase);
        }
        error += fmt::format(" in phase{} {}, which did not finish", supervised.unfinished_phases.size() == 1 ? "" : "s",
                             phases);
    }
    RunReport report = failed_devices_report(options, *paths, error);
    for (Report& device : report.devices) {
        // The phases the device finished, and the one it was in.
        const std::string suffix = " on " + device.device_path;
        for (const PhaseReport& phase : supervised.phases) {
            if (phase.name == "build") {
                device.phases.push_back(phase);
            } else if (phase.name.ends_with(suffix)) {
                device.phases.push_back({phase.name.substr(0, phase.name.size() - suffix.size()), phase.seconds});
            }
        }
        for (const std::string& phase : supervised.unfinished_phases) {
            if (phase == "build" || phase.ends_with(suffix)) {
                device.unfinished_phase = phase == "build" ? phase : phase.substr(0, phase.size() - suffix.size());
            }
        }
    }
    write_reports(std::move(report), options, stdout, stderr);
    return 2;
}

}  // namespace vyx_diag
