// Several devices in one run: the probe's application is built once, then
// every device is opened, loaded and examined on a thread of its own. The
// result is one report with a section per device, each section the same
// single-device Report a run on one device gives.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_diag/diag.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// The schema version of a report of several devices; a single-device run
// without a device list keeps writing `schema_version`.
inline constexpr int devices_schema_version = 2;
// Most devices one run takes.
inline constexpr std::size_t max_devices = 256;
// Highest device number N of a node /dev/vyxN a device list may name.
inline constexpr std::size_t max_device_number = 255;

struct DevicesReport {
    std::string tool_version;
    double finished_at = 0;
    // Ok when every device's check passed; Failed when any device failed or
    // could not be checked; Error when the run as a whole could not run.
    Result result = Result::Error;
    // Why the whole run could not run (build, environment, time limit).
    std::optional<std::string> error;
    // One report per device, in the order of the device list.
    std::vector<Report> devices;
};

// The result the device reports give: Ok when every one is Ok, else Failed.
Result devices_result(const std::vector<Report>& devices);

// A comma-separated list of device numbers N (the node /dev/vyxN), inclusive
// ranges FIRST-LAST and node paths (starting with '/'). Node paths in list
// order, without duplicates, at most max_devices of them; device numbers go
// up to max_device_number. "all" is the caller's. A malformed list fails
// with a message naming the bad item.
std::expected<std::vector<std::string>, vyx_support::MessageError> parse_device_list(std::string_view list);

// Every node vyxN in `directory` (by ascending N), as paths.
std::vector<std::string> present_device_nodes(const std::filesystem::path& directory = "/dev");

// The short name of a device for labels: the node's file name ("vyx1").
std::string device_name(std::string_view path);

// The node to drive the device at a path with, owned by the caller's
// selection, or why there is none. Called once per device, on its thread.
using NodeOpener =
    std::function<std::expected<std::shared_ptr<vyx_driver::NodeInterface>, std::string>(const std::string& path)>;

// Builds the inputs once (phase "build"), then checks every device of
// `paths` on a thread of its own. A device whose check fails or cannot run
// leaves the others be. The observer hears "build" and each device's phases
// as "PHASE on PATH", from several threads, one call at a time.
DevicesReport run_devices(const Options& options, const std::vector<std::string>& paths, const NodeOpener& open_node,
                          PhaseObserver& observer);

// A report of the whole run that ended with `error` before any device was
// checked: each device's section carries the error as well.
DevicesReport failed_devices_report(const Options& options, const std::vector<std::string>& paths, std::string error);

// One aligned section per device, each followed by its stops and floor plan
// (`color` adds ANSI colours), then the overall line.
std::string human_devices_report(const DevicesReport& report, bool color = false, std::size_t max_tiles = 20);

// Where the SVG map of the device at `device_path` goes when a run of
// several devices is given `path`: the device's name before the extension
// ("board.svg" and /dev/vyx1 give "board-vyx1.svg").
std::string device_map_path(const std::string& path, std::string_view device_path);

void to_json(nlohmann::json& json, const DevicesReport& report);
// Reads a report of several devices, or a single-device report as a run of
// one device; a missing or mistyped member fails with a message naming it.
std::expected<DevicesReport, vyx_support::MessageError> devices_report_from_json(const nlohmann::json& json);

// The single-device metrics of every device with a `device` label, each
// family once, and the run's own exit status.
std::string devices_prometheus_text(const DevicesReport& report);

// As write_reports, for a report of several devices.
int write_devices_reports(DevicesReport& report, const Options& options, std::FILE* out, std::FILE* err);

}  // namespace vyx_diag
