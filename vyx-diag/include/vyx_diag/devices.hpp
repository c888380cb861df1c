// The devices of a run: the lists --devices takes, the nodes present, and
// the names of a device in labels and file names.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/report.hpp"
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

// Where the SVG map of the device at `device_path` goes when a run of
// several devices is given `path`: the device's name before the extension
// ("board.svg" and /dev/vyx1 give "board-vyx1.svg").
std::string device_map_path(const std::string& path, std::string_view device_path);

}  // namespace vyx_diag
