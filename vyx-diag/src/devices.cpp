// Several devices in one run. The inputs are built once on the calling
// thread; each device then gets a thread of its own that selects its node,
// opens, loads and examines it into its own Report, so the threads share
// nothing but the built inputs, which they only read. The runtime blocks
// every signal of the thread that opens a device, so only the calling thread
// takes signals; the supervising parent ends the whole process group on its
// time limit whatever the threads are doing.
#include "vyx_diag/devices.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_support/log.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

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

// Every line of `text` indented by `indent`.
std::string indented(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        out += line.empty() ? "\n" : fmt::format("{}{}\n", indent, line);
        start = end + 1;
    }
    return out;
}

// `name{labels} value` or `name value` with `label` first among the labels.
std::string labelled_sample(std::string_view line, std::string_view label) {
    const std::size_t brace = line.find('{');
    const std::size_t space = line.find(' ');
    if (brace != std::string_view::npos && brace < space) {
        const bool empty = line.substr(brace + 1, 1) == "}";
        return fmt::format("{}{}{}{}", line.substr(0, brace + 1), label, empty ? "" : ",", line.substr(brace + 1));
    }
    return fmt::format("{}{{{}}}{}", line.substr(0, space), label, line.substr(space));
}

}  // namespace

Result devices_result(const std::vector<Report>& devices) {
    const bool all_ok = std::all_of(devices.begin(), devices.end(), [](const Report& r) { return r.result == Result::Ok; });
    return all_ok ? Result::Ok : Result::Failed;
}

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

DevicesReport run_devices(const Options& options, const std::vector<std::string>& paths, const NodeOpener& open_node,
                          PhaseObserver& observer) {
    DevicesReport report;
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

DevicesReport failed_devices_report(const Options& options, const std::vector<std::string>& paths, std::string error) {
    DevicesReport report;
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

std::string human_devices_report(const DevicesReport& report, bool color, std::size_t max_tiles) {
    if (report.error) {
        return "";  // the run could not run: its error goes to standard error
    }
    std::string text;
    std::size_t counts[3] = {};
    for (const Report& device : report.devices) {
        ++counts[exit_status(device.result)];
        std::string section = human_report(device, max_tiles);
        if (section.empty()) {
            section = "no tiles examined: the check could not run\n";
        }
        text += fmt::format("{}:\n{}", device.device_path, indented(section, "  "));
        if (const std::string details = human_details(device, color); !details.empty()) {
            text += indented(details, "  ");
        }
    }
    text += fmt::format("{} device{} checked: {} ok, {} failed, {} could not be checked\n", report.devices.size(),
                        report.devices.size() == 1 ? "" : "s", counts[0], counts[1], counts[2]);
    return text;
}

std::string device_map_path(const std::string& path, std::string_view device_path) {
    const std::filesystem::path file(path);
    std::filesystem::path named = file;
    named.replace_filename(fmt::format("{}-{}{}", file.stem().string(), device_name(device_path), file.extension().string()));
    return named.string();
}

void to_json(json& out, const DevicesReport& report) {
    json devices = json::array();
    std::size_t counts[3] = {};
    for (const Report& device : report.devices) {
        ++counts[exit_status(device.result)];
        json section = device;
        section.erase("schema_version");
        section.erase("tool");
        devices.push_back(std::move(section));
    }
    out = json{{"schema_version", devices_schema_version},
               {"tool", {{"name", "vyx-diag"}, {"version", report.tool_version}}},
               {"finished_at", report.finished_at},
               {"result", result_name(report.result)},
               {"error", report.error ? json(*report.error) : json(nullptr)},
               {"summary", {{"devices", report.devices.size()}, {"ok", counts[0]}, {"failed", counts[1]}, {"error", counts[2]}}},
               {"devices", std::move(devices)}};
}

std::expected<DevicesReport, vyx_support::MessageError> devices_report_from_json(const json& in) {
    auto fail = [](std::string text) { return std::unexpected(vyx_support::MessageError(std::move(text))); };
    if (in.is_object() && in.contains("schema_version") && in["schema_version"] == schema_version) {
        auto single = report_from_json(in);
        if (!single) {
            return std::unexpected(single.error());
        }
        DevicesReport report;
        report.tool_version = single->tool_version;
        report.finished_at = single->finished_at;
        report.result = single->result;
        report.devices.push_back(std::move(*single));
        return report;
    }
    if (!in.is_object() || !in.contains("schema_version") || in["schema_version"] != devices_schema_version) {
        return fail(fmt::format("not a report of schema version {} or {}", schema_version, devices_schema_version));
    }
    DevicesReport report;
    const auto tool = in.find("tool");
    if (tool == in.end() || !tool->is_object() || !tool->contains("version") || !(*tool)["version"].is_string()) {
        return fail("tool is missing or has the wrong type");
    }
    report.tool_version = (*tool)["version"].get<std::string>();
    const auto finished_at = in.find("finished_at");
    if (finished_at == in.end() || !finished_at->is_number()) {
        return fail("finished_at is missing or has the wrong type");
    }
    report.finished_at = finished_at->get<double>();
    const auto result = in.find("result");
    const auto named = result != in.end() && result->is_string() ? result_from_name(result->get<std::string>()) : std::nullopt;
    if (!named) {
        return fail("result is not one of ok, failed, error");
    }
    report.result = *named;
    const auto error = in.find("error");
    if (error == in.end() || !(error->is_string() || error->is_null())) {
        return fail("error is missing or has the wrong type");
    }
    if (error->is_string()) {
        report.error = error->get<std::string>();
    }
    const auto devices = in.find("devices");
    if (devices == in.end() || !devices->is_array()) {
        return fail("devices is missing or has the wrong type");
    }
    for (std::size_t i = 0; i < devices->size(); ++i) {
        // Each section is a single-device report without the document's own members.
        json section = (*devices)[i];
        if (section.is_object()) {
            section["schema_version"] = schema_version;
            section["tool"] = *tool;
        }
        auto device = report_from_json(section);
        if (!device) {
            return fail(fmt::format("devices[{}]: {}", i, device.error().message()));
        }
        report.devices.push_back(std::move(*device));
    }
    return report;
}

std::string devices_prometheus_text(const DevicesReport& report) {
    // Each device's metrics, regrouped so that every family appears once.
    struct Family {
        std::string head;  // HELP and TYPE lines
        std::string samples;
        const Report* owner = nullptr;  // the device whose HELP and TYPE lines are kept
    };
    std::vector<std::string> order;
    std::map<std::string, Family> families;
    for (const Report& device : report.devices) {
        const std::string label = fmt::format("device=\"{}\"", device_name(device.device_path));
        const std::string text = prometheus_text(device);
        std::string current;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line = std::string_view(text).substr(start, end - start);
            start = end + 1;
            if (line.starts_with("# ")) {
                const std::string_view rest = line.substr(line.find(' ', 2) + 1);
                current = std::string(rest.substr(0, rest.find(' ')));
                Family& family = families[current];
                if (family.owner == nullptr) {
                    family.owner = &device;
                    order.push_back(current);
                }
                if (family.owner == &device) {
                    family.head += fmt::format("{}\n", line);
                }
            } else if (!line.empty()) {
                families[current].samples += labelled_sample(line, label) + "\n";
            }
        }
    }
    std::string text;
    for (const std::string& name : order) {
        text += families[name].head + families[name].samples;
    }
    text += "# HELP vyx_diag_run_exit_status Exit status of the whole run over every device: 0 ok, 1 a device check "
            "failed, 2 the run could not run.\n# TYPE vyx_diag_run_exit_status gauge\n";
    text += fmt::format("vyx_diag_run_exit_status {}\n", exit_status(report.result));
    text += "# HELP vyx_diag_run_devices Devices the run checked.\n# TYPE vyx_diag_run_devices gauge\n";
    text += fmt::format("vyx_diag_run_devices {}\n", report.devices.size());
    return text;
}

int write_devices_reports(DevicesReport& report, const Options& options, std::FILE* out, std::FILE* err) {
    report.finished_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (Report& device : report.devices) {
        device.finished_at = report.finished_at;
    }
    const bool json_to_stdout = options.json == "-";
    if (!options.quiet && !json_to_stdout) {
        const bool color = use_color(options.color, ::isatty(::fileno(out)) == 1, std::getenv("NO_COLOR"));
        std::fputs(human_devices_report(report, color).c_str(), out);
    }
    if (report.error) {
        std::fputs(fmt::format("Error: {}\n", *report.error).c_str(), err);
    } else {
        for (const Report& device : report.devices) {
            if (device.error) {
                std::fputs(fmt::format("Error: {}: {}\n", device.device_path, *device.error).c_str(), err);
            }
        }
    }
    int status = exit_status(report.result);
    auto write = [&](const std::string& path, const std::string& text) {
        if (!write_report_file(path, text, out, err)) {
            status = exit_status(Result::Error);
        }
    };
    if (options.json) {
        write(*options.json, nlohmann::json(report).dump(2) + "\n");
    }
    if (options.prometheus) {
        write(*options.prometheus, devices_prometheus_text(report));
    }
    if (options.map) {
        for (const Report& device : report.devices) {
            write(device_map_path(*options.map, device.device_path), svg_map(device));
        }
    }
    std::fflush(out);
    std::fflush(err);
    return status;
}

}  // namespace vyx_diag
