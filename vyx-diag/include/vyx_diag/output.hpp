// The writers of a run's report, one per format, each walking the run's
// device sections and each section's checks: a human summary, a JSON
// document (schema in vyx-diag/schema/report.schema.json) that reads back
// into the same record, and Prometheus text for node_exporter's textfile
// collector. The floor plan pictures are in vyx_diag/floor_map.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_diag/report.hpp"
#include "vyx_diag/text.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// Without a device list: each of the device's checks' summary, then their
// details (the stops) and the floor plan (`color` adds ANSI colours). With one: one aligned section per
// device, each with its stops and floor plan, then the overall line. A run
// that could not run at all gives "" (its error goes to standard error).
std::string human_text(const RunReport& run, bool color = false);

// Every check's summary of the device, in the registry's order.
std::string checks_human(const Report& device);

void to_json(nlohmann::json& json, const PhaseReport& phase);
// Schema version 1 without a device list, else 2; 3 in either shape when
// the run includes a check other than the boot check.
void to_json(nlohmann::json& json, const RunReport& run);
// The document of the run of this one device (schema version 1).
void to_json(nlohmann::json& json, const Report& report);
// Reads a report of any schema version; a single-device report is a run
// of one device. A missing or mistyped member fails with a message naming it.
std::expected<RunReport, vyx_support::MessageError> run_from_json(const nlohmann::json& json);
// Deepest nesting a saved report may have, and its largest size.
inline constexpr int max_report_depth = 32;
inline constexpr std::size_t max_report_bytes = std::size_t{64} << 20;
// Parses and reads a saved report, refusing one nested deeper than
// max_report_depth before it is built; "not JSON" when it does not parse.
std::expected<RunReport, vyx_support::MessageError> read_run_report(std::string_view text);
// Reads a single-device report (schema version 1) only.
std::expected<Report, vyx_support::MessageError> report_from_json(const nlohmann::json& json);

// The Prometheus text exposition of the run, HELP and TYPE lines included;
// with a device list each device's samples carry a `device` label, and the
// run's own exit status and device count follow.
// With `reports_lost`, another report of the run could not be written:
// no series claims success.
std::string prometheus_text(const RunReport& run, bool reports_lost = false);

// Writes `text` to a temporary file beside `path` and renames it over
// `path`, so that readers see the old or the new file, never a part.
std::expected<void, vyx_support::OsError> write_file_atomically(const std::filesystem::path& path,
                                                                std::string_view text);

// When the writing of reports must end: none, or the run's time limit.
// Past it, an output that would block (a FIFO nobody opened or reads, a
// terminal held, a pipe that is full) is given up with an error naming it;
// one that takes the bytes at once is still written.
using WriteDeadline = std::optional<std::chrono::steady_clock::time_point>;

// `text` on `out`, flushed; false after "Error: cannot write WHAT to
// standard output: ..." on `err` when it could not be written (a full disk,
// or not taken by `deadline`).
bool write_stream(std::string_view text, std::FILE* out, std::FILE* err, std::string_view what,
                  const WriteDeadline& deadline = std::nullopt);

// One report file: `text` on `out` for "-" and /dev/stdout; a character
// device or FIFO written in place (by `deadline`, opened without blocking);
// a regular file or a new name written atomically; anything else refused.
// False after "Error: cannot write report PATH: ..." on `err`.
bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err,
                       const WriteDeadline& deadline = std::nullopt);

// The SVG files of the run's devices: `path` itself, or with `per_device`
// one per device named after its node's number (device_map_path). Two
// devices that would share a file are an error.
std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(const std::string& path,
                                                                            const RunReport& run, bool per_device);
// The same for the devices at `device_paths`, before there is a report.
std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(
    const std::string& path, const std::vector<std::string>& device_paths, bool per_device);

// A file a command reads or writes, with what names it ("--json", "--map
// for /dev/vyx1", "the report").
struct NamedFile {
    std::string what;
    std::string path;
    // A name the program made up (a device's map), never standard output.
    bool derived = false;
    // Read, not written: only another file, never standard output, to check.
    bool input = false;
};

// True when `path` is standard output: "-", or a name of the file that
// descriptor 1 is (/dev/stdout, /dev/fd/1, the file it was redirected to).
bool names_standard_output(const std::string& path);

// The one check of every name a command reads or writes: no two are the
// same file, by their resolved names or by device and inode (hard links,
// /dev/stdout and the file behind it), and standard output is named at most
// once. A usage error names both.
std::expected<void, vyx_support::MessageError> check_distinct_files(const std::vector<NamedFile>& files);

// The pictures --map `map` asks for, as map_paths names them, each added to
// `files` for check_distinct_files. Several pictures cannot go to standard
// output: a usage error.
std::expected<std::vector<std::string>, vyx_support::MessageError> map_files(const std::string& map,
                                                                            const std::vector<std::string>& device_paths,
                                                                            bool per_device, std::vector<NamedFile>& files);

// Where a run's reports go.
struct Outputs {
    std::optional<std::string> json;  // "-" is standard output
    std::optional<std::string> prometheus;
    // The floor plan as SVG to this file.
    std::optional<std::string> map;
    bool quiet = false;
    ColorMode color = ColorMode::Auto;
    // The NO_COLOR setting of the environment.
    std::optional<std::string> no_color;
    // When writing the reports must end.
    WriteDeadline deadline;
};

// Checks every output of a run on the devices at `device_paths` (their maps
// per device with `per_device`) with check_distinct_files, and names
// standard output "-" in the outputs that are it, so that each is written
// there and the human report steps aside. A usage error otherwise.
std::expected<void, vyx_support::MessageError> check_output_paths(Outputs& outputs,
                                                                  const std::vector<std::string>& device_paths,
                                                                  bool per_device);

// Stamps the run and each device with the time it finished.
void stamp_finished(RunReport& run);
// The JSON report, as --json writes it.
std::string json_text(const RunReport& run);

// Writes the human report to `out` (unless quiet, or a report goes to
// standard output) with the details and the floor plan in it, the JSON and
// SVG files (with a device list, one SVG file per device), and last the
// Prometheus file; stamps `finished_at`. Returns the exit status: the run's,
// or 2 after an error on `err` when an output could not be written. The
// metrics then say so: success 0, and exit status 2 where the check passed
// (a device that failed keeps 1).
int write_reports(RunReport run, const Outputs& outputs, std::FILE* out, std::FILE* err);

}  // namespace vyx_diag
