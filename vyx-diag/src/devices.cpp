// Several devices in one run. The inputs are built once on the calling
// thread; each device then gets a thread of its own that selects its node,
// opens, loads and examines it into its own Report, so the threads share
// nothing but the built inputs, which they only read. The runtime blocks
// every signal of the thread that opens a device, so only the calling thread
// takes signals; the supervising parent ends the whole process group on its
// time limit whatever the threads are doing.
#include "vyx_diag/devices.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "vyx_diag/tiles.hpp"
#include "vyx_support/log.hpp"

namespace vyx_diag {

namespace {

constexpr std::string_view node_prefix = "/dev/vyx";

// Passes one device's phases on as "PHASE on PATH", one call at a time.
class DeviceObserver final : public PhaseObserver {
public:
    DeviceObserver(PhaseObserver& observer, std::mutex& mutex, std::string path)
        : observer_(observer), mutex_(mutex), path_(std::move(path)) {}
    void begin(std::string_view phase) override {
        const std::lock_guard lock(mutex_);
        observer_.begin(fmt::format("{} on {}", phase, path_));
    }
    void end(std::string_view phase, double seconds) override {
        const std::lock_guard lock(mutex_);
        observer_.end(fmt::format("{} on {}", phase, path_), seconds);
    }

private:
    PhaseObserver& observer_;
    std::mutex& mutex_;
    std::string path_;
};

}  // namespace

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
    auto add = [&](std::string path) {
        if (seen.insert(path).second) {
            paths.push_back(std::move(path));
        }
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

std::vector<std::string> present_device_nodes(const std::filesystem::path& directory) {
    std::vector<std::size_t> numbers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        const std::string_view digits = std::string_view(name).substr(std::min(name.size(), std::size_t{3}));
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

RunReport run_devices(const Options& options, const std::vector<std::string>& paths, const NodeOpener& open_node,
                      PhaseObserver& observer) {
    RunReport report;
    report.device_list = true;
    report.tool_version = VYX_DIAG_VERSION;
    Report built = empty_report(options);
    const std::optional<BuiltInputs> inputs = build_inputs(options, built, observer);
    if (!inputs) {
        report.error = built.error;
        for (const std::string& path : paths) {
            report.devices.push_back(built);
            report.devices.back().device_path = path;
        }
        return report;
    }

    report.devices.resize(paths.size());
    std::mutex observer_mutex;
    {
        std::vector<std::jthread> threads;
        threads.reserve(paths.size());
        auto check = [&](std::size_t i) {
            Options device_options = options;
            device_options.device_path = paths[i];
            device_options.progress = false;  // one line on the terminal cannot show several devices
            Report& device = report.devices[i];
            device = built;
            device.device_path = paths[i];
            auto node = open_node(paths[i]);
            if (!node) {
                device.result = Result::Error;
                device.error = node.error();
                return;
            }
            DeviceObserver device_observer(observer, observer_mutex, paths[i]);
            check_device(device_options, *inputs, **node, device, device_observer);
        };
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                threads.emplace_back(check, i);
            } catch (const std::system_error& error) {
                // No thread for this device: it is checked here, after the others started.
                VYX_LOG(vyx_support::log::Level::Warn, "vyx_diag", "cannot start a thread for a device; checking it in turn",
                        {"path", paths[i]}, {"error", error.what()});
                check(i);
            }
        }
    }
    report.result = devices_result(report.devices);
    return report;
}

RunReport failed_devices_report(const Options& options, const std::vector<std::string>& paths, std::string error) {
    RunReport report;
    report.device_list = true;
    report.tool_version = VYX_DIAG_VERSION;
    report.error = std::move(error);
    for (const std::string& path : paths) {
        Report device = empty_report(options);
        device.device_path = path;
        device.error = report.error;
        report.devices.push_back(std::move(device));
    }
    return report;
}

std::string device_map_path(const std::string& path, std::string_view device_path) {
    const std::filesystem::path file(path);
    std::filesystem::path named = file;
    named.replace_filename(fmt::format("{}-{}{}", file.stem().string(), device_name(device_path), file.extension().string()));
    return named.string();
}

}  // namespace vyx_diag
