// Several devices in one run: the probe's application is built once, then
// every device is opened, loaded and examined on a thread of its own. The
// result is one run with a section per device, each section what a run on
// one device gives.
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

#include "vyx_diag/diag.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// Highest device number N of a node /dev/vyxN a device list may name.
inline constexpr std::size_t max_device_number = 255;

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
RunReport run_devices(const Options& options, const std::vector<std::string>& paths, const NodeOpener& open_node,
                      PhaseObserver& observer);

// A report of the whole run that ended with `error` before any device was
// checked: each device's section carries the error as well.
RunReport failed_devices_report(const Options& options, const std::vector<std::string>& paths, std::string error);

// Where the SVG map of the device at `device_path` goes when a run of
// several devices is given `path`: the device's name before the extension
// ("board.svg" and /dev/vyx1 give "board-vyx1.svg").
std::string device_map_path(const std::string& path, std::string_view device_path);

}  // namespace vyx_diag
