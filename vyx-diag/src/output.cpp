// The writers of a run's report. Each walks the run's device sections and
// hands every section's checks their part; the JSON reader is the exact
// inverse of the JSON writer.
#include "vyx_diag/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "checks/boot/boot.hpp"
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
    // Splits on line feeds and indents each line. An empty line stays bare, and a last line
    // without a line feed gains one. Example: "a\n\nb" with "  " gives "  a\n\n  b\n". The find
    // for "b" returns npos, which min turns into the text size. A trailing line feed adds no extra
    // empty line, because start then equals the size.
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
    // These are the members section_from_json reads back. Each check then adds its own members,
    // and "checks" is written only when the report holds check records, so a report without them
    // keeps the plain section shape.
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
            // A check may give no record; only records that exist are pushed, in registry order.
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
    // The array may hold at most one entry per registered check. A null result ends the reading
    // here, and any problem it found stays in fields.
    const json* records = bounded_array(section, "checks", all_checks().size(), fields, "");
    if (records == nullptr) {
        return;
    }
    std::vector<const Check*> seen;
    for (const json& record : *records) {
        const std::string name = fields.text(record, "name", "checks[].").value_or("");
        // Stops at the first field error so that no later record runs on a half-read name.
        if (!fields.error().empty()) {
            return;
        }
        const Check* check = find_check(name);
        // Without the seen list, a duplicated record would run record_from_json twice on the same
        // report.
        if (check == nullptr || std::ranges::find(seen, check) != seen.end()) {
            fields.fail(fmt::format("checks[]: {:?} is not a check, or appears twice", name));
            return;
        }
        seen.push_back(check);
        check->record_from_json(record, fields, device);
    }
    for (const Check* check : all_checks()) {
        // A check that always runs must have a record; each one missing adds a failure to fields.
        if (check->always_runs() && std::ranges::find(seen, check) == seen.end()) {
            fields.fail(fmt::format("checks: the {} check's record is missing", check->name()));
        }
    }
}

// Reads a device's section; its tool is that of `document`.
std::expected<Report, vyx_support::MessageError> section_from_json(const json& in, const json& document,
                                                                  bool has_checks) {
    // Every field is read even after one has failed, with "" standing in. Only at the end does the
    // error collected in fields become the failure, so one pass gathers all of the section's
    // problems.
    JsonFields fields;
    Report report;
    const json empty = json::object();
    // For a single-device report the document is the section itself; in a device list it is the
    // top level, so every section takes the run's tool version.
    const json* tool = fields.field(document, "tool", json::value_t::object);
    const json* device = fields.field(in, "device", json::value_t::object);
    // The empty object stands in for a missing tool or device object, so the reads report the
    // missing member instead of dereferencing null.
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
            PhaseReport read{fields.text(phase, "name", "phases[].").value_or(""), fields.real(phase, "seconds"), {}};
            // device_seconds is optional and read only when present. The is_object test keeps
            // contains off non-object entries.
            if (phase.is_object() && phase.contains("device_seconds")) {
                read.device_seconds = fields.real(phase, "device_seconds");
            }
            report.phases.push_back(std::move(read));
        }
    }
    for (const Check* check : all_checks()) {
        check->section_from_json(in, fields, report);
    }
    if (has_checks) {
        checks_from_json(in, fields, report);
    }
    // Result is checked after every other field, and report.result is set only once no error was
    // found.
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
    // Checking is_object and contains first keeps operator[] off a non-object or a missing key.
    // The version must equal the given number exactly.
    return in.is_object() && in.contains("schema_version") && in["schema_version"] == version;
}

// Written in the schema with a list of checks per section.
bool with_checks(const RunReport& run) {
    // A single device with check records moves the whole document to checks_schema_version.
    return std::ranges::any_of(run.devices, [](const Report& device) { return !device.checks.empty(); });
}

constexpr MetricFamily success_family{"vyx_diag_success", "1 when every examined tile stopped on TEXCPT_PBRK0, else 0."};
constexpr MetricFamily exit_status_family{
    "vyx_diag_exit_status", "Exit status of the run: 0 ok, 1 device check failed, 2 check could not run."};
// Six decimals print a phase of 0.25 s as 0.250000; the timestamp below keeps three, down to
// milliseconds.
constexpr MetricFamily phase_family{"vyx_diag_phase_seconds", "Duration of each finished phase of the run.", "gauge", 6};
constexpr MetricFamily phase_device_family{
    "vyx_diag_phase_device_seconds",
    "Device time of each finished phase, where the device keeps its own clock (the device model).", "gauge", 6};
constexpr MetricFamily timestamp_family{"vyx_diag_last_run_timestamp_seconds",
                                        "When the run ended, in seconds since the epoch.", "gauge", 3};
constexpr MetricFamily run_exit_status_family{"vyx_diag_run_exit_status",
                                              "Exit status of the whole run over every device: 0 ok, 1 a device check "
                                              "failed, 2 the run could not run."};
constexpr MetricFamily run_devices_family{"vyx_diag_run_devices", "Devices the run checked."};

}  // namespace

// Each check's human text in registry order; empty when every check returns empty.
std::string checks_human(const Report& device) {
    std::string text;
    for (const Check* check : all_checks()) {
        text += check->human(device);
    }
    return text;
}

// A single device gets no heading, just its checks and details. A device list gets one indented
// section per device, followed by a summary line.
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
    // A run-level error with nothing from any device prints no text; write_reports puts the error
    // on standard error.
    if (run.error && std::ranges::all_of(sections, &std::string::empty)) {
        return "";
    }
    std::string text;
    // Counts are indexed by exit status 0, 1 or 2. For example, a Failed device has exit status 1
    // and lands in counts[1], the "failed" column.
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
    // Example: three devices, one failing, print "3 devices checked: 2 ok, 1 failed, 0 could not
    // be checked"; a single device drops the plural s.
    text += fmt::format("{} device{} checked: {} ok, {} failed, {} could not be checked\n", run.devices.size(),
                        run.devices.size() == 1 ? "" : "s", counts[0], counts[1], counts[2]);
    return text;
}

void to_json(json& out, const PhaseReport& phase) {
    out = json{{"name", phase.name}, {"seconds", phase.seconds}};
    // Written only when set, to match the reader, which reads it only when present.
    if (phase.device_seconds) {
        out["device_seconds"] = *phase.device_seconds;
    }
}

void to_json(json& out, const RunReport& run) {
    // A run that is not a device list is its one section with schema_version and tool added at the
    // top level: the shape run_from_json reads as a single device.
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
    // The summary uses the same exit-status counting as human_text, so the JSON and the text
    // agree.
    out = json{{"schema_version", with_checks(run) ? checks_schema_version : devices_schema_version},
               {"tool", tool_json(run.tool_version)},
               {"finished_at", run.finished_at},
               {"result", result_name(run.result)},
               {"error", optional_json(run.error)},
               {"summary", {{"devices", run.devices.size()}, {"ok", counts[0]}, {"failed", counts[1]}, {"error", counts[2]}}},
               {"devices", std::move(devices)}};
}

// A lone Report is wrapped as a single-device run, so it serializes in the same shape as a
// RunReport of one device.
void to_json(json& out, const Report& report) { out = single_device_run(report); }

std::expected<RunReport, vyx_support::MessageError> run_from_json(const json& in) {
    auto fail = [](std::string text) { return std::unexpected(vyx_support::MessageError(std::move(text))); };
    RunReport run;
    const bool checks = has_schema(in, checks_schema_version);
    // schema_version, or checks_schema_version without a "devices" member, means a single device.
    // The document serves as both section and tool source.
    if (has_schema(in, schema_version) || (checks && !in.contains("devices"))) {
        auto device = section_from_json(in, in, checks);
        if (!device) {
            return std::unexpected(device.error());
        }
        return single_device_run(std::move(*device));
    }
    // The schema must be devices_schema_version or checks_schema_version, the latter with
    // "devices"; anything else is refused here.
    if (!has_schema(in, devices_schema_version) && !checks) {
        return fail(fmt::format("not a report of schema version {}, {} or {}", schema_version, devices_schema_version,
                                checks_schema_version));
    }
    run.device_list = true;
    const auto tool = in.find("tool");
    // The list-level members are checked one by one, and the first problem is returned on its own,
    // unlike the sections, which gather theirs.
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
    // error must be present as a string or null; null leaves run.error empty.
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
    // Between 1 and max_devices sections are accepted; an empty list is refused too.
    if (devices->empty() || devices->size() > max_devices) {
        return fail(fmt::format("devices: {} devices, not 1 to {}", devices->size(), max_devices));
    }
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (!(*devices)[i].is_object()) {
            return fail(fmt::format("devices[{}]: not a report of schema version {}", i, schema_version));
        }
        auto device = section_from_json((*devices)[i], in, checks);
        if (!device) {
            // A section's error is prefixed with its index, as in "devices[2]: result is not one
            // of ok, failed, error".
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
    // Tracks depth only outside strings. A backslash inside a string skips the next character, so
    // \" does not end the string, and brackets inside strings are never counted. A closer never
    // takes depth below 0. Example with limit 2: "[[[" returns true on the third bracket, while
    // "[[]]" returns false.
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
            // The test runs before the increment, so exactly `limit` levels pass and the next
            // opener fails.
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
    // With exceptions off, a parse failure yields a discarded value instead of a throw.
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        return std::unexpected(vyx_support::MessageError("not JSON"));
    }
    return run_from_json(document);
}

std::expected<Report, vyx_support::MessageError> report_from_json(const json& in) {
    // Only the plain single-device schema is accepted. run_from_json then yields a run of exactly
    // one device, which front takes.
    if (!has_schema(in, schema_version)) {
        return std::unexpected(vyx_support::MessageError(fmt::format("not a report of schema version {}", schema_version)));
    }
    auto run = run_from_json(in);
    if (!run) {
        return std::unexpected(run.error());
    }
    return std::move(run->devices.front());
}

// For each device, in order: each check's metrics, then success, exit status, phases and
// timestamp. The device label is attached only for a device list, so a single-device file carries
// no labels.
std::string prometheus_text(const RunReport& run, bool reports_lost) {
    // A lost report makes a passed check's status that of a run that could
    // not complete; a failed device keeps its 1, so that it still pages.
    auto status_of = [&](Result result) {
        // Example: with reports lost, an Ok device reports Error's status (2, "could not run"),
        // while a Failed device keeps 1.
        return reports_lost && result == Result::Ok ? exit_status(Result::Error) : exit_status(result);
    };
    Metrics metrics;
    for (const Report& device : run.devices) {
        const Labels labels = run.device_list ? Labels{{"device", device_name(device.device_path)}} : Labels{};
        for (const Check* check : all_checks()) {
            check->metrics(device, labels, metrics);
        }
        // Success is 1 only for an Ok device whose reports were all written.
        metrics.add(success_family, labels, device.result == Result::Ok && !reports_lost ? 1 : 0);
        metrics.add(exit_status_family, labels, status_of(device.result));
        // Declared for each device so that HELP and TYPE appear even with no phases. Repeats do
        // nothing, since family() finds the name. Because it is declared first, the phase-seconds
        // family precedes the device-seconds family in the output.
        metrics.declare(phase_family);
        for (const PhaseReport& phase : device.phases) {
            Labels phase_labels = labels;
            phase_labels.emplace_back("phase", phase.name);
            if (phase.device_seconds) {
                metrics.add(phase_device_family, phase_labels, *phase.device_seconds);
            }
            metrics.add(phase_family, std::move(phase_labels), phase.seconds);
        }
        metrics.add(timestamp_family, labels, device.finished_at);
    }
    if (run.device_list) {
        // These run-wide families carry no labels and exist only for device lists.
        metrics.add(run_exit_status_family, {}, reports_lost ? exit_status(Result::Error) : exit_status(run.result));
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

using SteadyClock = std::chrono::steady_clock;

// Milliseconds for poll(2) until `deadline`, rounded up; 0 once it passed.
int milliseconds_until(SteadyClock::time_point deadline) {
    // Rounds up, so 0.2 ms left gives 1, not 0, which would make poll return at once and report a
    // timeout early. The clamp keeps the count within int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Writes `text` to `fd`, waiting for room no longer than `deadline`. The
// descriptor may block: once poll says it takes bytes, at most PIPE_BUF of
// them are written at a time, which a pipe or FIFO then takes at once. An
// error text when the bytes were not all taken.
std::expected<void, vyx_support::MessageError> write_by(int fd, std::string_view text, SteadyClock::time_point deadline) {
    // Alternates poll and write until every byte is taken. EINTR from either call, or EAGAIN from
    // write, just retries. A poll that reaches the deadline with no room fails the write.
    while (!text.empty()) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        const int count = ::poll(&ready, 1, milliseconds_until(deadline));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(vyx_support::MessageError(vyx_support::OsError::last().message()));
        }
        if (count == 0) {
            return std::unexpected(vyx_support::MessageError("its reader took no more of it within the time limit (--max-time)"));
        }
        // Example: 10000 bytes with PIPE_BUF at 4096 go out as 4096, 4096 and 1808, each after its
        // own poll.
        const ssize_t written = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(vyx_support::MessageError(vyx_support::OsError::last().message()));
        }
        // A partial write leaves the rest for the next pass.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Opens an existing file that is not replaced, a character device or a
// FIFO, for writing. By a deadline it is opened without blocking: a FIFO
// that no process has open for reading is tried again until the deadline.
std::expected<vyx_support::UniqueFd, vyx_support::MessageError> open_in_place(const std::string& path, const WriteDeadline& deadline) {
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while it has no reader, instead
    // of blocking; that failure is what the loop retries. O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (deadline ? O_NONBLOCK : 0);
    while (true) {
        auto file = vyx_support::UniqueFd::open(path, flags);
        if (file) {
            return std::move(*file);
        }
        // With no deadline, or any error other than ENXIO, the open fails at once.
        if (!deadline || file.error().code() != ENXIO) {
            return std::unexpected(vyx_support::MessageError(file.error().message()));
        }
        if (SteadyClock::now() >= *deadline) {
            return std::unexpected(vyx_support::MessageError("no process opened it for reading within the time limit (--max-time)"));
        }
        // Waits 10 ms, or whatever is left if less, before trying again.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(std::chrono::milliseconds(10),
                                                                    *deadline - SteadyClock::now()));
    }
}

// Writes `text` into an existing file that is not replaced: a character
// device or a FIFO.
std::expected<void, vyx_support::MessageError> write_in_place(const std::string& path, std::string_view text,
                                                const WriteDeadline& deadline) {
    auto file = open_in_place(path, deadline);
    if (!file) {
        return std::unexpected(file.error());
    }
    // With a deadline the bytes go through write_by's polled chunks; otherwise write_all writes
    // them on the blocking descriptor.
    if (deadline) {
        if (auto written = write_by(file->get(), text, *deadline); !written) {
            return written;
        }
    } else if (auto written = vyx_support::write_all(file->get(), text); !written) {
        return std::unexpected(vyx_support::MessageError(written.error().message()));
    }
    // Close is checked too, since an error can surface only at close.
    if (auto closed = file->close(); !closed) {
        return std::unexpected(vyx_support::MessageError(closed.error().message()));
    }
    return {};
}

}  // namespace

bool write_stream(std::string_view text, std::FILE* out, std::FILE* err, std::string_view what,
                  const WriteDeadline& deadline) {
    auto fail = [&](const std::string& why) {
        std::fputs(fmt::format("Error: cannot write {} to standard output: {}\n", what, why).c_str(), err);
        // Clears the stream's error flag, so this failure does not linger on out.
        std::clearerr(out);
        return false;
    };
    // By a deadline the bytes go to the descriptor itself, as far as it
    // takes them in time; its flags, shared with other processes, stay.
    if (const int fd = ::fileno(out); deadline && fd >= 0) {
        // Buffered stdio bytes are flushed first so they precede the text, which then goes
        // straight to the descriptor. A stream without a descriptor (fileno -1) takes the stdio
        // path instead.
        if (std::fflush(out) != 0) {
            // errno may be 0 after a failed flush; EIO stands in then.
            return fail(vyx_support::OsError(errno != 0 ? errno : EIO).message());
        }
        if (auto written = write_by(fd, text, *deadline); !written) {
            return fail(written.error().message());
        }
        return true;
    }
    // A failure of fwrite or of the flush shows up in the fflush or ferror test below.
    std::fwrite(text.data(), 1, text.size(), out);
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        return fail(vyx_support::OsError(errno != 0 ? errno : EIO).message());
    }
    return true;
}

bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err,
                       const WriteDeadline& deadline) {
    // These names go to the stream itself, never to a file replaced by rename.
    if (path == "-" || path == "/dev/stdout") {
        return write_stream(text, out, err, "report", deadline);
    }
    auto fail = [&](const std::string& why) {
        std::fputs(fmt::format("Error: cannot write report {}: {}\n", terminal_safe(path), why).c_str(), err);
        return false;
    };
    // Only a regular file, or a name not taken yet, is replaced by a new
    // file; a device node or FIFO is written as it stands, so that
    // --json /dev/null never replaces /dev/null.
    struct stat info {};
    // stat follows links. A missing name (ENOENT) will be created; any other stat error is
    // reported.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        return fail(vyx_support::OsError::last().message());
    }
    if (exists && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
        if (auto written = write_in_place(path, text, deadline); !written) {
            return fail(written.error().message());
        }
        return true;
    }
    // A directory, socket or other special file is refused instead of being replaced.
    if (exists && !S_ISREG(info.st_mode)) {
        return fail("not a regular file, character device or FIFO");
    }
    // Reached only by a regular file or a name not yet taken, which is written to a new file in
    // one step.
    if (auto written = write_file_atomically(path, text); !written) {
        return fail(written.error().message());
    }
    return true;
}

std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(const std::string& path,
                                                                            const RunReport& run, bool per_device) {
    std::vector<std::string> device_paths;
    for (const Report& device : run.devices) {
        device_paths.push_back(device.device_path);
    }
    return map_paths(path, device_paths, per_device);
}

std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(
    const std::string& path, const std::vector<std::string>& device_paths, bool per_device) {
    // Not per device: every device gets the given path itself.
    if (!per_device) {
        return std::vector<std::string>(device_paths.size(), path);
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < device_paths.size(); ++i) {
        // Named after the device number of a node vyxN, else its place in the
        // list: never after other bytes of the report.
        const std::string name = device_name(device_paths[i]);
        // A name of "vyx" plus one to three digits, such as vyx12, names the file. Anything else,
        // such as vyx1234 or vyxa, falls back to the list position, for example device2.
        const bool numbered = name.size() > 3 && name.size() <= 6 && name.starts_with("vyx") &&
                              std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
        paths.push_back(device_map_path(path, numbered ? name : fmt::format("device{}", i)));
        // Each new name is compared with every earlier one, so two entries for the same node, both
        // named vyx0, are refused before either picture is written.
        for (std::size_t j = 0; j < i; ++j) {
            if (paths[j] == paths[i]) {
                return std::unexpected(vyx_support::MessageError(fmt::format(
                    "devices {} and {} would share the map file {}", terminal_safe(device_paths[j]),
                    terminal_safe(device_paths[i]), terminal_safe(paths[i]))));
            }
        }
    }
    return paths;
}

namespace {

// The file a name stands for, as far as it can be told before writing: its
// device and inode when it exists, and its name with every link resolved.
struct FileIdentity {
    // Set only when stat succeeds, so only names that already exist have an inode.
    std::optional<std::pair<dev_t, ino_t>> inode;
    std::filesystem::path resolved;

    explicit FileIdentity(const std::string& path) {
        if (struct stat info {}; ::stat(path.c_str(), &info) == 0) {
            inode.emplace(info.st_dev, info.st_ino);
        }
        std::error_code ignored;
        // Any error is ignored; an empty result falls back to the name as given.
        resolved = std::filesystem::weakly_canonical(path, ignored);
        if (resolved.empty()) {
            resolved = path;
        }
    }
    bool same(const FileIdentity& other) const {
        // Two names match when they share device and inode, which catches hard links and symlinks,
        // or when they resolve to the same path, which catches names not yet created such as
        // out/../a.json and a.json.
        return (inode && inode == other.inode) || resolved == other.resolved;
    }
};

}  // namespace

bool names_standard_output(const std::string& path) {
    // Otherwise a name matches when it is the same device and inode as standard output, such as
    // /dev/stdout or the file output is redirected to. Any stat failure means no.
    if (path == "-") {
        return true;
    }
    struct stat standard_output {};
    struct stat named {};
    return ::fstat(STDOUT_FILENO, &standard_output) == 0 && ::stat(path.c_str(), &named) == 0 &&
           standard_output.st_dev == named.st_dev && standard_output.st_ino == named.st_ino;
}

std::expected<void, vyx_support::MessageError> check_distinct_files(const std::vector<NamedFile>& files) {
    auto usage = [](std::string text) { return std::unexpected(vyx_support::MessageError(std::move(text))); };
    const NamedFile* standard_output = nullptr;
    std::vector<std::pair<const NamedFile*, FileIdentity>> seen;
    for (const NamedFile& file : files) {
        // Inputs never count as standard output. A derived name that does is refused, as is a
        // second name for it; "-" has no file and skips the identity comparison.
        if (!file.input && names_standard_output(file.path)) {
            if (file.derived) {
                return usage(fmt::format("{} would be standard output, which takes no more than one report",
                                         file.what));
            }
            if (standard_output != nullptr) {
                return usage(fmt::format("{} and {} both name standard output ({} and {}), which takes one report",
                                         standard_output->what, file.what, terminal_safe(standard_output->path),
                                         terminal_safe(file.path)));
            }
            standard_output = &file;
            if (file.path == "-") {
                continue;
            }
        }
        FileIdentity identity(file.path);
        for (const auto& [other, other_identity] : seen) {
            if (identity.same(other_identity)) {
                return usage(fmt::format("{} and {} name the same file {}", other->what, file.what,
                                         terminal_safe(file.path)));
            }
        }
        seen.emplace_back(&file, std::move(identity));
    }
    return {};
}

std::expected<std::vector<std::string>, vyx_support::MessageError> map_files(const std::string& map,
                                                                            const std::vector<std::string>& device_paths,
                                                                            bool per_device, std::vector<NamedFile>& files) {
    // Several pictures cannot share standard output, so a per-device map naming it is refused.
    if (per_device && names_standard_output(map)) {
        return std::unexpected(
            vyx_support::MessageError("--map names standard output, which cannot take a picture of each device"));
    }
    auto paths = map_paths(map, device_paths, per_device);
    if (!paths) {
        return paths;
    }
    // A single map is listed as "--map". Per-device names are listed as derived, so
    // check_distinct_files refuses any of them that names standard output.
    if (!per_device) {
        files.push_back({.what = "--map", .path = map, .derived = false, .input = false});
    }
    for (std::size_t i = 0; per_device && i < paths->size(); ++i) {
        files.push_back({.what = fmt::format("--map for {}", terminal_safe(device_paths[i])),
                         .path = (*paths)[i],
                         .derived = true,
                         .input = false});
    }
    return paths;
}

std::expected<void, vyx_support::MessageError> check_output_paths(Outputs& outputs,
                                                                  const std::vector<std::string>& device_paths,
                                                                  bool per_device) {
    std::vector<NamedFile> files;
    // --json and --prometheus enter first, then the map names, and all are compared in one pass.
    for (const auto& [option, path] : {std::pair{"--json", outputs.json}, std::pair{"--prometheus", outputs.prometheus}}) {
        if (path) {
            files.push_back({.what = option, .path = *path, .derived = false, .input = false});
        }
    }
    if (outputs.map) {
        if (auto paths = map_files(*outputs.map, device_paths, per_device, files); !paths) {
            return std::unexpected(paths.error());
        }
    }
    if (auto distinct = check_distinct_files(files); !distinct) {
        return distinct;
    }
    // After the checks pass, any option naming standard output is rewritten to "-" in place. That
    // lets write_reports see the stream as taken and send the bytes there through write_stream.
    for (std::optional<std::string>* path : {&outputs.json, &outputs.prometheus, &outputs.map}) {
        if (*path && names_standard_output(**path)) {
            **path = "-";
        }
    }
    return {};
}

void stamp_finished(RunReport& run) {
    // Wall-clock seconds since the epoch as a double, and every device gets the same value.
    run.finished_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (Report& device : run.devices) {
        device.finished_at = run.finished_at;
    }
}

std::string json_text(const RunReport& run) {
    std::optional<std::string> text;
    {
        // The tiles go straight to text (see TileTextDeferral).
        TileTextDeferral deferral;
        const json document = run;
        text = deferral.splice(document.dump(2));
    }
    // When splice gives nothing, the document is built and dumped again outside the deferral, so
    // text is produced either way; a final line feed ends it.
    if (!text) {
        text = json(run).dump(2);
    }
    *text += '\n';
    return std::move(*text);
}

int write_reports(RunReport run, const Outputs& options, std::FILE* out, std::FILE* err) {
    // Order: stamp the finish time, print the human text, put errors on standard error, write the
    // JSON, then the maps and the checks' pictures, and the metrics last. Any failed write sets
    // lost.
    stamp_finished(run);
    // Any report that could not be written: the metrics come last, so that
    // they can say so, and a fleet that reads only them sees no success.
    bool lost = false;
    // A report named for standard output takes it; the human report steps aside.
    const bool standard_output_taken = options.json == "-" || options.prometheus == "-" || options.map == "-";
    // The human text is skipped when quiet, or when any report was given "-".
    if (!options.quiet && !standard_output_taken) {
        const bool color = use_color(options.color, ::isatty(::fileno(out)) == 1,
                                     options.no_color ? options.no_color->c_str() : nullptr);
        lost = !write_stream(human_text(run, color), out, err, "the report", options.deadline);
    }
    // A run-level error replaces the per-device errors on standard error; only devices carrying an
    // error print one, prefixed with their path in a device list.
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
        if (!write_report_file(path, text, out, err, options.deadline)) {
            lost = true;
        }
    };
    if (options.json) {
        write(*options.json, json_text(run));
    }
    if (options.map) {
        // Map names are derived again, per device exactly when the run is a device list; a failure
        // there marks the reports lost.
        const auto paths = map_paths(*options.map, run, run.device_list);
        if (!paths) {
            std::fputs(fmt::format("Error: {}\n", paths.error().message()).c_str(), err);
            lost = true;
        } else {
            for (std::size_t i = 0; i < run.devices.size(); ++i) {
                write((*paths)[i], svg_map(run.devices[i]));
            }
            for (const Check* check : all_checks()) {
                // Only a device-list run asks each check for a picture over all devices, written
                // beside the map under the check's name.
                if (auto picture = run.device_list ? check->devices_picture(run) : std::nullopt) {
                    write(device_map_path(*options.map, check->name()), *picture);
                }
            }
        }
    }
    if (options.prometheus) {
        // Last, so lost already covers every earlier write.
        write(*options.prometheus, prometheus_text(run, lost));
    }
    // A lost report returns Error's status even for a Failed run, unlike the metrics, where a
    // Failed device keeps 1.
    const int status = lost ? exit_status(Result::Error) : exit_status(run.result);
    std::fflush(out);
    std::fflush(err);
    return status;
}

}  // namespace vyx_diag
