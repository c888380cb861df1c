// The three forms of a report: a short human summary, a JSON document
// (schema in vyx-diag/schema/report.schema.json) that reads back into the
// same record, and Prometheus text for node_exporter's textfile collector.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyx_diag/report.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

// Summary line with counts per state, then one aligned line per tile not on
// TEXCPT_PBRK0, at most `max_tiles` of them, then how many more there are.
// A run that failed its load says so in one line; a run that could not run
// at all gives "" (its error goes to standard error).
std::string human_report(const Report& report, std::size_t max_tiles = 20);

// Where the first `max_tiles` tiles with a located stop stopped: the place
// in the debug maps and the words around pc, corrupted ones marked.
std::string stops_text(const Report& report, std::size_t max_tiles = 3);

void to_json(nlohmann::json& json, const StopSite& stop);
// Reads the optional "stop" member of a tile; fails naming a bad member.
std::expected<StopSite, vyx_support::MessageError> stop_from_json(const nlohmann::json& json);
void to_json(nlohmann::json& json, const TileReport& tile);
void to_json(nlohmann::json& json, const PhaseReport& phase);
void to_json(nlohmann::json& json, const Report& report);
// Reads a document written by to_json; a missing or mistyped member, or
// another schema version, fails with a message naming it.
std::expected<Report, vyx_support::MessageError> report_from_json(const nlohmann::json& json);

// The Prometheus text exposition of the report, HELP and TYPE lines included.
std::string prometheus_text(const Report& report);

// Writes `text` to a temporary file beside `path` and renames it over
// `path`, so that readers see the old or the new file, never a part.
std::expected<void, vyx_support::OsError> write_file_atomically(const std::filesystem::path& path,
                                                                std::string_view text);

// One report file: `text` on `out` for "-", else written atomically to
// `path`. False after "Error: cannot write report PATH: ..." on `err`.
bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err);

}  // namespace vyx_diag
