// Device lists and the names of device nodes.
#include "vyx_diag/devices.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

namespace {

// Followed directly by a device number, giving node paths such as "/dev/vyx3".
constexpr std::string_view node_prefix = "/dev/vyx";

}  // namespace

// Each item is a node path starting with '/', taken as written, or a device number or FIRST-LAST
// range expanded to paths under /dev/vyx; the first error ends the parse.
std::expected<std::vector<std::string>, vyx_support::MessageError> parse_device_list(std::string_view list) {
    auto bad = [&](std::string_view item, std::string_view why) {
        return std::unexpected(vyx_support::MessageError(
            fmt::format("invalid device list {:?}: {:?} {}", std::string(list), std::string(item), why)));
    };
    auto too_many = [&] {
        return std::unexpected(vyx_support::MessageError(
            fmt::format("invalid device list {:?}: more than {} devices", std::string(list), max_devices)));
    };
    // Node numbers are bounded, so no range runs long, and duplicates are
    // looked up in a set, so a list of many items stays linear.
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    // Keeps the first occurrence of each path, in list order; a duplicate is not added again and
    // does not count toward max_devices.
    auto add = [&](std::string path) {
        if (seen.insert(path).second) {
            paths.push_back(std::move(path));
        }
        // Fails once the distinct paths exceed max_devices.
        return paths.size() <= max_devices;
    };
    for (const std::string_view item : list_items(list)) {
        if (item.starts_with('/')) {
            if (!add(std::string(item))) {
                return too_many();
            }
            continue;
        }
        const auto range = parse_number_range(item);
        if (!range) {
            return bad(item, "is not a device number, a range FIRST-LAST or a node path");
        }
        if (range->first > range->last) {
            return bad(item, "is a range whose first device is above its last");
        }
        // Checking the bounds before expanding keeps the loop below within the device numbers.
        if (range->last > max_device_number) {
            return bad(item, fmt::format("is beyond the last device number, {}", max_device_number));
        }
        for (std::size_t n = range->first; n <= range->last; ++n) {
            if (!add(fmt::format("{}{}", node_prefix, n))) {
                return too_many();
            }
        }
    }
    return paths;
}

// Lists the nodes named "vyx" plus a decimal number in the directory, sorted by number so "vyx10"
// follows "vyx2"; an unreadable directory gives an empty list.
std::vector<std::string> present_device_nodes(const std::filesystem::path& directory) {
    std::vector<std::size_t> numbers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // Using min avoids an out-of-range substr on names shorter than three characters.
        const std::string_view digits = std::string_view(name).substr(std::min(name.size(), std::size_t{3}));
        // Leading zeros are refused except for "0" itself, so "vyx03" is skipped and each number
        // has one name.
        if (name.starts_with("vyx") && (digits == "0" || !digits.starts_with('0'))) {
            if (const auto number = parse_decimal(digits)) {
                numbers.push_back(*number);
            }
        }
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> paths;
    for (std::size_t number : numbers) {
        paths.push_back((directory / fmt::format("vyx{}", number)).string());
    }
    return paths;
}

std::string device_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Puts the device's name before the extension, e.g. "out/map.svg" with "/dev/vyx2" becomes
// "out/map-vyx2.svg".
std::string device_map_path(const std::string& path, std::string_view device_path) {
    const std::filesystem::path file(path);
    std::filesystem::path named = file;
    named.replace_filename(fmt::format("{}-{}{}", file.stem().string(), device_name(device_path), file.extension().string()));
    return named.string();
}

}  // namespace vyx_diag
