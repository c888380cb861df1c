// The boot check: every chosen tile boots the probe's application (built
// in the run's build phase) and is examined where its context 0 stopped.
// Its record is the section's tiles; here are its examination and how it
// appears in each format of the report. The floor plan, in the terminal
// and as SVG, is in vyx_diag/floor_map.hpp.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "vyx_diag/diag.hpp"
#include "vyx_diag/metrics.hpp"
#include "vyx_diag/progress.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_driver.hpp"
#include "vyx_package.hpp"

namespace vyx_diag {

class JsonFields;

// Examines the chosen tiles of the loaded `device` (every tile when none is
// chosen) into the report's tiles and result, locating the stops of those
// not on TEXCPT_PBRK0 in `application`.
void boot_examine(const Options& options, const vyx_package::Application& application, vyx_driver::Device& device,
                  Report& report, Progress& progress);

// Summary line with counts per state, then one aligned line per tile not on
// TEXCPT_PBRK0, at most `max_tiles` of them, then how many more there are.
// A run that failed its load says so in one line; a run that could not run
// at all gives "" (its error goes to standard error).
std::string human_report(const Report& report, std::size_t max_tiles = 20);

// Where the first `max_tiles` tiles with a located stop stopped: the place
// in the debug maps and the words around pc, corrupted ones marked.
std::string stops_text(const Report& report, std::size_t max_tiles = 3);

// The "summary" and "tiles" members of a device section.
void boot_to_json(const Report& device, nlohmann::json& section);
// Reads them back into `device`; a failure is left in `fields`.
void boot_from_json(const nlohmann::json& section, JsonFields& fields, Report& device);

// The tiles by state and every tile not on TEXCPT_PBRK0, each sample with
// `labels` first.
void boot_metrics(const Report& device, const Labels& labels, Metrics& metrics);

}  // namespace vyx_diag
