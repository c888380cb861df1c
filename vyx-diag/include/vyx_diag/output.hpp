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

#include <nlohmann/json.hpp>

#include "vyx_diag/checks/boot.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// Without a device list: the device's checks, then its stops and floor
// plan (`color` adds ANSI colours). With one: one aligned section per
// device, each with its stops and floor plan, then the overall line. A run
// that could not run at all gives "" (its error goes to standard error).
std::string human_text(const RunReport& run, bool color = false);

void to_json(nlohmann::json& json, const StopSite& stop);
// Reads the optional "stop" member of a tile; fails naming a bad member.
std::expected<StopSite, vyx_support::MessageError> stop_from_json(const nlohmann::json& json);
void to_json(nlohmann::json& json, const TileReport& tile);
void to_json(nlohmann::json& json, const PhaseReport& phase);
// Schema version 1 without a device list, else 2.
void to_json(nlohmann::json& json, const RunReport& run);
// The document of the run of this one device (schema version 1).
void to_json(nlohmann::json& json, const Report& report);
// Reads a report of either schema version; a single-device report is a run
// of one device. A missing or mistyped member fails with a message naming it.
std::expected<RunReport, vyx_support::MessageError> run_from_json(const nlohmann::json& json);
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

// One report file: `text` on `out` for "-", else written atomically to
// `path`. False after "Error: cannot write report PATH: ..." on `err`.
bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err);

}  // namespace vyx_diag
