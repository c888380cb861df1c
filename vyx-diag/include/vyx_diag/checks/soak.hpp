// A soak's part in each format of the report: the checks run cycle after
// cycle (--repeat), each tile's failures counted by how it failed, and
// whether it failed every cycle (solid) or only some (intermittent).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "vyx_diag/metrics.hpp"
#include "vyx_diag/report.hpp"

namespace vyx_diag {

class JsonFields;

// The soak's summary line and a table of the failing tiles, most failures
// first, at most `max_tiles` lines. "" without a soak.
std::string soak_human(const Report& report, std::size_t max_tiles = 20);

// The "soak" record of the section's checks list.
nlohmann::json soak_json(const Soak& soak);
// Reads it back; a failure is left in `fields`.
Soak soak_from_json(const nlohmann::json& record, JsonFields& fields);

// Counters of the cycles done and of each failing tile's failed cycles.
void soak_metrics(const Report& device, const Labels& labels, Metrics& metrics);

}  // namespace vyx_diag
