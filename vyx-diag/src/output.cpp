// The writers of a run's report. Each walks the run's device sections and
// hands every section's checks their part; the JSON reader is the exact
// inverse of the JSON writer.
#include "vyx_diag/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "checks/registry.hpp"
#include "json_fields.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/floor_map.hpp"
#include "metrics.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/resource.hpp"
#include "vyx_support/utf8.hpp"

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

json tool_json(const std::string& version) { return {{"name", "vyx-diag"}, {"version", text_json(version)}}; }

// A device's section without the document's own members.
json section_json(const Report& device) {
    json section{{"device", {{"path", text_json(device.device_path)}, {"backend", device.backend}}},
                 {"configuration", text_json(device.configuration)},
                 {"sdk", text_json(device.sdk)},
                 {"timeout_seconds", device.timeout_seconds},
                 {"finished_at", device.finished_at},
                 {"result", result_name(device.result)},
                 {"error", optional_json(device.error)},
                 {"unfinished_phase", optional_json(device.unfinished_phase)},
                 {"phases", device.phases}};
    for (const Check* check : all_checks()) {
        check->section_json(device, section);
    }
    if (!device.checks.empty()) {
        json checks = json::array();
        for (const Check* check : all_checks()) {
            if (auto record = check->record_json(device)) {
                checks.push_back(std::move(*record));
            }
        }
        section["checks"] = std::move(checks);
    }
    return section;
}

// Reads the section's list of checks, each entry by its own check.
void checks_from_json(const json& section, JsonFields& fields, Report& device) {
    const json* records = bounded_array(section, "checks", all_checks().size(), fields, "");
    if (records == nullptr) {
        return;
    }
    std::vector<const Check*> seen;
    for (const json& record : *records) {
        const std::string name = fields.text(record, "name", "checks[].").value_or("");
        if (!fields.error().empty()) {
            return;
        }
        const Check* check = find_check(name);
        if (check == nullptr || std::ranges::find(seen, check) != seen.end()) {
            fields.fail(fmt::format("checks[]: {:?} is not a check, or appears twice", name));
            return;
        }
        seen.push_back(check);
        check->record_from_json(record, fields, device);
    }
    for (const Check* check : all_checks()) {
        if (check->always_runs() && std::ranges::find(seen, check) == seen.end()) {
            fields.fail(fmt::format("checks: the {} check's record is missing", check->name()));
        }
    }
}

// Reads a device's section; its tool is that of `document`.
std::expected<Report, vyx_support::MessageError> section_from_json(const json& in, const json& document,
                                                                  bool has_checks) {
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
    for (const Check* check : all_checks()) {
        check->section_from_json(in, fields, report);
    }
    if (has_checks) {
        checks_from_json(in, fields, report);
    }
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

// Written in the schema with a list of checks per section.
bool with_checks(const RunReport& run) {
    return std::ranges::any_of(run.devices, [](const Report& device) { return !device.checks.empty(); });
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

std::string checks_human(const Report& device) {
    std::string text;
    for (const Check* check : all_checks()) {
        text += check->human(device);
    }
    return text;
}

std::string human_text(const RunReport& run, bool color) {
    if (!run.device_list) {
        const Report& device = run.devices.at(0);
        return checks_human(device) + human_details(device, color);
    }
    // A run that could not run says nothing here, unless a device kept the
    // counts of what it did before the run was cut short.
    std::vector<std::string> sections;
    for (const Report& device : run.devices) {
        sections.push_back(checks_human(device));
    }
    if (run.error && std::ranges::all_of(sections, &std::string::empty)) {
        return "";
    }
    std::string text;
    std::size_t counts[3] = {};
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
        const Report& device = run.devices[i];
        ++counts[exit_status(device.result)];
        std::string section = sections[i];
        if (section.empty()) {
            section = "no tiles examined: the check could not run\n";
        }
        text += fmt::format("{}:\n{}{}", terminal_safe(device.device_path), indented(section, "  "),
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
        out["schema_version"] = with_checks(run) ? checks_schema_version : schema_version;
        out["tool"] = tool_json(device.tool_version);
        return;
    }
    json devices = json::array();
    std::size_t counts[3] = {};
    for (const Report& device : run.devices) {
        ++counts[exit_status(device.result)];
        devices.push_back(section_json(device));
    }
    out = json{{"schema_version", with_checks(run) ? checks_schema_version : devices_schema_version},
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
    const bool checks = has_schema(in, checks_schema_version);
    if (has_schema(in, schema_version) || (checks && !in.contains("devices"))) {
        auto device = section_from_json(in, in, checks);
        if (!device) {
            return std::unexpected(device.error());
        }
        return single_device_run(std::move(*device));
    }
    if (!has_schema(in, devices_schema_version) && !checks) {
        return fail(fmt::format("not a report of schema version {}, {} or {}", schema_version, devices_schema_version,
                                checks_schema_version));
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
    if (devices->empty() || devices->size() > max_devices) {
        return fail(fmt::format("devices: {} devices, not 1 to {}", devices->size(), max_devices));
    }
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (!(*devices)[i].is_object()) {
            return fail(fmt::format("devices[{}]: not a report of schema version {}", i, schema_version));
        }
        auto device = section_from_json((*devices)[i], in, checks);
        if (!device) {
            return fail(fmt::format("devices[{}]: {}", i, device.error().message()));
        }
        run.devices.push_back(std::move(*device));
    }
    return run;
}

namespace {

// Whether `text` opens more than `limit` arrays and objects inside one
// another, counted over its bytes outside strings in one pass: the JSON
// parser's own callback would also say so, but in time that grows with the
// square of an array's length.
bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (depth == limit) {
                return true;
            }
            ++depth;
            break;
        case ']':
        case '}': depth = std::max(depth - 1, 0); break;
        default: break;
        }
    }
    return false;
}

}  // namespace

std::expected<RunReport, vyx_support::MessageError> read_run_report(std::string_view text) {
    // Nested deeper than any report, a document is refused before it is
    // built: later copies and walks of it recurse.
    if (nested_deeper_than(text, max_report_depth)) {
        return std::unexpected(vyx_support::MessageError(fmt::format("nested deeper than {} levels", max_report_depth)));
    }
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        return std::unexpected(vyx_support::MessageError("not JSON"));
    }
    return run_from_json(document);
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
        for (const Check* check : all_checks()) {
            check->metrics(device, labels, metrics);
        }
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

namespace {

// Writes `text` into an existing file that is not replaced: a character
// device or a FIFO.
std::expected<void, vyx_support::OsError> write_in_place(const std::string& path, std::string_view text) {
    auto file = vyx_support::UniqueFd::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = vyx_support::write_all(file->get(), text); !written) {
        return std::unexpected(written.error());
    }
    return file->close();
}

}  // namespace

bool write_stream(std::string_view text, std::FILE* out, std::FILE* err, std::string_view what) {
    std::fwrite(text.data(), 1, text.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        const int code = errno != 0 ? errno : EIO;
        std::fputs(fmt::format("Error: cannot write {} to standard output: {}\n", what,
                               vyx_support::OsError(code).message())
                       .c_str(),
                   err);
        std::clearerr(out);
        return false;
    }
    return true;
}

bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err) {
    if (path == "-" || path == "/dev/stdout") {
        return write_stream(text, out, err, "report");
    }
    auto fail = [&](const std::string& why) {
        std::fputs(fmt::format("Error: cannot write report {}: {}\n", terminal_safe(path), why).c_str(), err);
        return false;
    };
    // Only a regular file, or a name not taken yet, is replaced by a new
    // file; a device node or FIFO is written as it stands, so that
    // --json /dev/null never replaces /dev/null.
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        return fail(vyx_support::OsError::last().message());
    }
    if (exists && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
        if (auto written = write_in_place(path, text); !written) {
            return fail(written.error().message());
        }
        return true;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        return fail("not a regular file, character device or FIFO");
    }
    if (auto written = write_file_atomically(path, text); !written) {
        return fail(written.error().message());
    }
    return true;
}

std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(const std::string& path,
                                                                            const RunReport& run, bool per_device) {
    if (!per_device) {
        return std::vector<std::string>(run.devices.size(), path);
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
        // Named after the device number of a node vyxN, else its place in the
        // list: never after other bytes of the report.
        const std::string name = device_name(run.devices[i].device_path);
        const bool numbered = name.size() > 3 && name.size() <= 6 && name.starts_with("vyx") &&
                              std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
        paths.push_back(device_map_path(path, numbered ? name : fmt::format("device{}", i)));
        for (std::size_t j = 0; j < i; ++j) {
            if (paths[j] == paths[i]) {
                return std::unexpected(vyx_support::MessageError(fmt::format(
                    "devices {} and {} would share the map file {}", terminal_safe(run.devices[j].device_path),
                    terminal_safe(run.devices[i].device_path), terminal_safe(paths[i]))));
            }
        }
    }
    return paths;
}

std::expected<void, vyx_support::MessageError> check_output_paths(const Outputs& outputs) {
    std::vector<std::pair<std::string_view, std::filesystem::path>> named;
    for (const auto& [option, path] : {std::pair{"--json", outputs.json}, std::pair{"--prometheus", outputs.prometheus},
                                       std::pair{"--map", outputs.map}}) {
        if (!path || *path == "-" || *path == "/dev/stdout") {
            continue;
        }
        std::error_code ignored;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(*path, ignored);
        if (resolved.empty()) {
            resolved = *path;
        }
        for (const auto& [other, other_path] : named) {
            if (other_path == resolved) {
                return std::unexpected(vyx_support::MessageError(
                    fmt::format("{} and {} name the same file {}", other, option, terminal_safe(*path))));
            }
        }
        named.emplace_back(option, std::move(resolved));
    }
    return {};
}

int write_reports(RunReport run, const Outputs& options, std::FILE* out, std::FILE* err) {
    run.finished_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (Report& device : run.devices) {
        device.finished_at = run.finished_at;
    }
    int status = exit_status(run.result);
    if (!options.quiet && options.json != "-") {
        const bool color = use_color(options.color, ::isatty(::fileno(out)) == 1,
                                     options.no_color ? options.no_color->c_str() : nullptr);
        if (!write_stream(human_text(run, color), out, err, "the report")) {
            status = exit_status(Result::Error);
        }
    }
    if (run.error) {
        std::fputs(fmt::format("Error: {}\n", terminal_safe(*run.error, Newlines::Keep)).c_str(), err);
    } else {
        for (const Report& device : run.devices) {
            if (device.error) {
                const std::string where = run.device_list ? terminal_safe(device.device_path) + ": " : "";
                std::fputs(fmt::format("Error: {}{}\n", where, terminal_safe(*device.error, Newlines::Keep)).c_str(), err);
            }
        }
    }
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
        const auto paths = map_paths(*options.map, run, run.device_list);
        if (!paths) {
            std::fputs(fmt::format("Error: {}\n", paths.error().message()).c_str(), err);
            status = exit_status(Result::Error);
        } else {
            for (std::size_t i = 0; i < run.devices.size(); ++i) {
                write((*paths)[i], svg_map(run.devices[i]));
            }
        }
    }
    std::fflush(out);
    std::fflush(err);
    return status;
}

}  // namespace vyx_diag
