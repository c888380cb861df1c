// The writers of a run's report. Each walks the run's device sections and
// hands every section's checks their part; the JSON reader is the exact
// inverse of the JSON writer.
#include "vyx_diag/output.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "json_fields.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/diag.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/metrics.hpp"
#include "vyx_support/io.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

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

json tool_json(const std::string& version) { return {{"name", "vyx-diag"}, {"version", version}}; }

// A device's section without the document's own members.
json section_json(const Report& device) {
    json section{{"device", {{"path", device.device_path}, {"backend", device.backend}}},
                 {"configuration", device.configuration},
                 {"sdk", device.sdk},
                 {"timeout_seconds", device.timeout_seconds},
                 {"finished_at", device.finished_at},
                 {"result", result_name(device.result)},
                 {"error", optional_json(device.error)},
                 {"unfinished_phase", optional_json(device.unfinished_phase)},
                 {"phases", device.phases}};
    boot_to_json(device, section);
    return section;
}

// Reads a device's section; its tool is that of `document`.
std::expected<Report, vyx_support::MessageError> section_from_json(const json& in, const json& document) {
    JsonFields fields;
    Report report;
    const json empty = json::object();
    const json* tool = fields.field(document, "tool", json::value_t::object);
    const json* device = fields.field(in, "device", json::value_t::object);
    report.tool_version = fields.text(tool ? *tool : empty, "version", "tool.").value_or("");
    report.device_path = fields.text(device ? *device : empty, "path", "device.").value_or("");
    report.backend = fields.text(device ? *device : empty, "backend", "device.").value_or("");
    report.configuration = fields.text(in, "configuration").value_or("");
    report.sdk = fields.text(in, "sdk").value_or("");
    report.timeout_seconds = fields.real(in, "timeout_seconds");
    report.finished_at = fields.real(in, "finished_at");
    const auto result = result_from_name(fields.text(in, "result").value_or(""));
    report.error = fields.text(in, "error");
    report.unfinished_phase = fields.text(in, "unfinished_phase");
    if (const json* phases = fields.field(in, "phases", json::value_t::array); phases != nullptr) {
        for (const json& phase : *phases) {
            report.phases.push_back({fields.text(phase, "name", "phases[].").value_or(""), fields.real(phase, "seconds")});
        }
    }
    boot_from_json(in, fields, report);
    if (!result) {
        fields.fail("result is not one of ok, failed, error");
    }
    if (!fields.error().empty()) {
        return std::unexpected(vyx_support::MessageError(fields.error()));
    }
    report.result = *result;
    return report;
}

bool has_schema(const json& in, int version) {
    return in.is_object() && in.contains("schema_version") && in["schema_version"] == version;
}

constexpr MetricFamily success_family{"vyx_diag_success", "1 when every examined tile stopped on TEXCPT_PBRK0, else 0."};
constexpr MetricFamily exit_status_family{
    "vyx_diag_exit_status", "Exit status of the run: 0 ok, 1 device check failed, 2 check could not run."};
constexpr MetricFamily phase_family{"vyx_diag_phase_seconds", "Duration of each finished phase of the run.", "gauge", 6};
constexpr MetricFamily timestamp_family{"vyx_diag_last_run_timestamp_seconds",
                                        "When the run ended, in seconds since the epoch.", "gauge", 3};
constexpr MetricFamily run_exit_status_family{"vyx_diag_run_exit_status",
                                              "Exit status of the whole run over every device: 0 ok, 1 a device check "
                                              "failed, 2 the run could not run."};
constexpr MetricFamily run_devices_family{"vyx_diag_run_devices", "Devices the run checked."};

}  // namespace

std::string human_text(const RunReport& run, bool color) {
    if (!run.device_list) {
        const Report& device = run.devices.at(0);
        return human_report(device) + human_details(device, color);
    }
    if (run.error) {
        return "";
    }
    std::string text;
    std::size_t counts[3] = {};
    for (const Report& device : run.devices) {
        ++counts[exit_status(device.result)];
        std::string section = human_report(device);
        if (section.empty()) {
            section = "no tiles examined: the check could not run\n";
        }
        text += fmt::format("{}:\n{}{}", device.device_path, indented(section, "  "),
                            indented(human_details(device, color), "  "));
    }
    text += fmt::format("{} device{} checked: {} ok, {} failed, {} could not be checked\n", run.devices.size(),
                        run.devices.size() == 1 ? "" : "s", counts[0], counts[1], counts[2]);
    return text;
}

void to_json(json& out, const PhaseReport& phase) { out = json{{"name", phase.name}, {"seconds", phase.seconds}}; }

void to_json(json& out, const RunReport& run) {
    if (!run.device_list) {
        const Report& device = run.devices.at(0);
        out = section_json(device);
        out["schema_version"] = schema_version;
        out["tool"] = tool_json(device.tool_version);
        return;
    }
    json devices = json::array();
    std::size_t counts[3] = {};
    for (const Report& device : run.devices) {
        ++counts[exit_status(device.result)];
        devices.push_back(section_json(device));
    }
    out = json{{"schema_version", devices_schema_version},
               {"tool", tool_json(run.tool_version)},
               {"finished_at", run.finished_at},
               {"result", result_name(run.result)},
               {"error", optional_json(run.error)},
               {"summary", {{"devices", run.devices.size()}, {"ok", counts[0]}, {"failed", counts[1]}, {"error", counts[2]}}},
               {"devices", std::move(devices)}};
}

void to_json(json& out, const Report& report) { out = single_device_run(report); }

std::expected<RunReport, vyx_support::MessageError> run_from_json(const json& in) {
    auto fail = [](std::string text) { return std::unexpected(vyx_support::MessageError(std::move(text))); };
    RunReport run;
    if (has_schema(in, schema_version)) {
        auto device = section_from_json(in, in);
        if (!device) {
            return std::unexpected(device.error());
        }
        return single_device_run(std::move(*device));
    }
    if (!has_schema(in, devices_schema_version)) {
        return fail(fmt::format("not a report of schema version {} or {}", schema_version, devices_schema_version));
    }
    run.device_list = true;
    const auto tool = in.find("tool");
    if (tool == in.end() || !tool->is_object() || !tool->contains("version") || !(*tool)["version"].is_string()) {
        return fail("tool is missing or has the wrong type");
    }
    run.tool_version = (*tool)["version"].get<std::string>();
    const auto finished_at = in.find("finished_at");
    if (finished_at == in.end() || !finished_at->is_number()) {
        return fail("finished_at is missing or has the wrong type");
    }
    run.finished_at = finished_at->get<double>();
    const auto result = in.find("result");
    const auto named = result != in.end() && result->is_string() ? result_from_name(result->get<std::string>()) : std::nullopt;
    if (!named) {
        return fail("result is not one of ok, failed, error");
    }
    run.result = *named;
    const auto error = in.find("error");
    if (error == in.end() || !(error->is_string() || error->is_null())) {
        return fail("error is missing or has the wrong type");
    }
    if (error->is_string()) {
        run.error = error->get<std::string>();
    }
    const auto devices = in.find("devices");
    if (devices == in.end() || !devices->is_array()) {
        return fail("devices is missing or has the wrong type");
    }
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (!(*devices)[i].is_object()) {
            return fail(fmt::format("devices[{}]: not a report of schema version {}", i, schema_version));
        }
        auto device = section_from_json((*devices)[i], in);
        if (!device) {
            return fail(fmt::format("devices[{}]: {}", i, device.error().message()));
        }
        run.devices.push_back(std::move(*device));
    }
    return run;
}

std::expected<Report, vyx_support::MessageError> report_from_json(const json& in) {
    if (!has_schema(in, schema_version)) {
        return std::unexpected(vyx_support::MessageError(fmt::format("not a report of schema version {}", schema_version)));
    }
    auto run = run_from_json(in);
    if (!run) {
        return std::unexpected(run.error());
    }
    return std::move(run->devices.front());
}

std::string prometheus_text(const RunReport& run) {
    Metrics metrics;
    for (const Report& device : run.devices) {
        const Labels labels = run.device_list ? Labels{{"device", device_name(device.device_path)}} : Labels{};
        boot_metrics(device, labels, metrics);
        metrics.add(success_family, labels, device.result == Result::Ok ? 1 : 0);
        metrics.add(exit_status_family, labels, exit_status(device.result));
        metrics.declare(phase_family);
        for (const PhaseReport& phase : device.phases) {
            Labels phase_labels = labels;
            phase_labels.emplace_back("phase", phase.name);
            metrics.add(phase_family, std::move(phase_labels), phase.seconds);
        }
        metrics.add(timestamp_family, labels, device.finished_at);
    }
    if (run.device_list) {
        metrics.add(run_exit_status_family, {}, exit_status(run.result));
        metrics.add(run_devices_family, {}, static_cast<double>(run.devices.size()));
    }
    return metrics.text();
}

std::expected<void, vyx_support::OsError> write_file_atomically(const std::filesystem::path& path,
                                                                std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return vyx_support::write_file_atomic(path, std::span(bytes, text.size()));
}

bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err) {
    if (path == "-") {
        std::fputs(text.c_str(), out);
        return true;
    }
    if (auto written = write_file_atomically(path, text); !written) {
        std::fputs(fmt::format("Error: cannot write report {}: {}\n", path, written.error().message()).c_str(), err);
        return false;
    }
    return true;
}

int write_reports(RunReport run, const Options& options, std::FILE* out, std::FILE* err) {
    run.finished_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (Report& device : run.devices) {
        device.finished_at = run.finished_at;
    }
    if (!options.quiet && options.json != "-") {
        const bool color = use_color(options.color, ::isatty(::fileno(out)) == 1, std::getenv("NO_COLOR"));
        std::fputs(human_text(run, color).c_str(), out);
    }
    if (run.error) {
        std::fputs(fmt::format("Error: {}\n", *run.error).c_str(), err);
    } else {
        for (const Report& device : run.devices) {
            if (device.error) {
                const std::string where = run.device_list ? device.device_path + ": " : "";
                std::fputs(fmt::format("Error: {}{}\n", where, *device.error).c_str(), err);
            }
        }
    }
    int status = exit_status(run.result);
    auto write = [&](const std::string& path, const std::string& text) {
        if (!write_report_file(path, text, out, err)) {
            status = exit_status(Result::Error);
        }
    };
    if (options.json) {
        write(*options.json, json(run).dump(2) + "\n");
    }
    if (options.prometheus) {
        write(*options.prometheus, prometheus_text(run));
    }
    if (options.map) {
        for (const Report& device : run.devices) {
            write(run.device_list ? device_map_path(*options.map, device.device_path) : *options.map, svg_map(device));
        }
    }
    std::fflush(out);
    std::fflush(err);
    return status;
}

}  // namespace vyx_diag
