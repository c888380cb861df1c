// The writers of a run's report, one per format, each walking the run's
// device sections and each section's checks: a human summary, a JSON
// document (schema in vyx-diag/schema/report.schema.json) that reads back
// into the same record, and Prometheus text for node_exporter's textfile
// collector. The floor plan pictures are in vyx_diag/floor_map.hpp.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_diag/checks/boot.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// Without a device list: the device's checks (the boot check's summary and
// table, the memory check's), then its stops and floor
// plan (`color` adds ANSI colours). With one: one aligned section per
// device, each with its stops and floor plan, then the overall line. A run
// that could not run at all gives "" (its error goes to standard error).
std::string human_text(const RunReport& run, bool color = false);

void to_json(nlohmann::json& json, const StopSite& stop);
// Reads the optional "stop" member of a tile; fails naming a bad member.
std::expected<StopSite, vyx_support::MessageError> stop_from_json(const nlohmann::json& json);
void to_json(nlohmann::json& json, const TileReport& tile);
void to_json(nlohmann::json& json, const PhaseReport& phase);
// Schema version 1 without a device list, else 2; 3 in either shape when
// the run includes the memory check.
void to_json(nlohmann::json& json, const RunReport& run);
// The document of the run of this one device (schema version 1).
void to_json(nlohmann::json& json, const Report& report);
// Reads a report of any schema version; a single-device report is a run
// of one device. A missing or mistyped member fails with a message naming it.
std::expected<RunReport, vyx_support::MessageError> run_from_json(const nlohmann::json& json);
// Deepest nesting a saved report may have.
inline constexpr int max_report_depth = 32;
// Parses and reads a saved report, refusing one nested deeper than
// max_report_depth before it is built; "not JSON" when it does not parse.
std::expected<RunReport, vyx_support::MessageError> read_run_report(std::string_view text);
// Reads a single-device report (schema version 1) only.
std::expected<Report, vyx_support::MessageError> report_from_json(const nlohmann::json& json);

// The Prometheus text exposition of the run, HELP and TYPE lines included;
// with a device list each device's samples carry a `device` label, and the
// run's own exit status and device count follow.
std::string prometheus_text(const RunReport& run);

// Writes `text` to a temporary file beside `path` and renames it over
// `path`, so that readers see the old or the new file, never a part.
std::expected<void, vyx_support::OsError> write_file_atomically(const std::filesystem::path& path,
                                                                std::string_view text);

// `bytes` as they may go to a terminal or a text file: control characters
// (C0, DEL, C1) as \xNN, the way ls and git quote names, and bytes that are
// not UTF-8 as U+FFFD. Printable text is unchanged. An error with its chain
// of causes keeps its own line breaks (Newlines::Keep).
enum class Newlines { Quote, Keep };
std::string terminal_safe(std::string_view bytes, Newlines newlines = Newlines::Quote);

// `text` on `out`, flushed; false after "Error: cannot write WHAT to
// standard output: ..." on `err` when it could not be written (a full disk).
bool write_stream(std::string_view text, std::FILE* out, std::FILE* err, std::string_view what);

// One report file: `text` on `out` for "-" and /dev/stdout; a character
// device or FIFO written in place; a regular file or a new name written
// atomically; anything else refused. False after "Error: cannot write
// report PATH: ..." on `err`.
bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err);

// The SVG files of the run's devices: `path` itself, or with `per_device`
// one per device named after its node's number (device_map_path). Two
// devices that would share a file are an error.
std::expected<std::vector<std::string>, vyx_support::MessageError> map_paths(const std::string& path,
                                                                            const RunReport& run, bool per_device);

struct Options;
// The files named for --json, --prometheus and --map are distinct; the
// same file for two of them is a usage error.
std::expected<void, vyx_support::MessageError> check_output_paths(const Options& options);

}  // namespace vyx_diag
