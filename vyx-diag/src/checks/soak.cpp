// A soak in the human summary, the JSON section and the metrics.
#include "vyx_diag/checks/soak.hpp"

#include <fmt/format.h>

#include "../json_fields.hpp"
#include "vyx_exchange.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

// One sample per run: the cycles that ran to the end.
constexpr MetricFamily cycles_family{"vyx_diag_soak_cycles_total", "Cycles of the soak that ran to the end.", "counter"};
// 0 or 1 per run, taken from soak.cut_short.
constexpr MetricFamily cut_short_family{
    "vyx_diag_soak_cut_short", "1 when the soak ended early on a signal or the time limit, else 0.", "gauge"};
// One sample per failing tile, holding tile.failed() and labelled with the tile's place and class.
constexpr MetricFamily failures_family{
    "vyx_diag_soak_tile_failures_total",
    "Cycles in which the tile failed (tile is the logical number; class solid or intermittent).", "counter"};

}  // namespace

// Returns empty text without a soak. Every tile that class_of does not call "solid" is counted as
// intermittent. max_tiles caps the table rows.
std::string soak_human(const Report& report, std::size_t max_tiles) {
    if (!report.soak) {
        return "";
    }
    const Soak& soak = *report.soak;
    std::size_t solid = 0;
    for (const SoakTile& tile : soak.tiles) {
        solid += soak.class_of(tile) == "solid" ? 1 : 0;
    }
    // A request of 0 cycles means no cycle count was set. For example, 7 cycles done of 10
    // requested, with a 60 s limit, reads "7 of 10 cycles, at most 60 s"; without a request it
    // reads "7 cycles in 60 s".
    std::string cycles = soak.cycles_requested > 0 ? fmt::format("{} of {} cycles", soak.cycles, soak.cycles_requested)
                                                   : fmt::format("{} cycles", soak.cycles);
    if (soak.duration_seconds) {
        cycles += fmt::format("{}{:g} s", soak.cycles_requested > 0 ? ", at most " : " in ", *soak.duration_seconds);
    }
    if (soak.cut_short) {
        cycles += ", cut short";
    }
    std::string text = fmt::format("soak: {}; {} tile{} failed: {} solid, {} intermittent\n", cycles, soak.tiles.size(),
                                   soak.tiles.size() == 1 ? "" : "s", solid, soak.tiles.size() - solid);
    if (soak.tiles.empty()) {
        return text;
    }
    text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:>6} {:>5} {:>5}  {:<12} {}\n", "logical", "physical", "row",
                        "column", "failed", "first", "last", "class", "by outcome");
    std::size_t shown = 0;
    for (const SoakTile& tile : soak.tiles) {
        // The count is compared before it is incremented, so the note replaces the row after
        // max_tiles rows. With a cap of 5 and 8 tiles, 5 rows print, then "... and 3 more failing
        // tiles"; the note is reached only when there are more tiles than the cap.
        if (shown++ == max_tiles) {
            text += fmt::format("... and {} more failing tiles\n", soak.tiles.size() - max_tiles);
            break;
        }
        std::string outcomes;
        // Only non-zero counts are listed, in this fixed order; for example, 2 exceptions and 1
        // memory fault read "exception 2, memory faulty 1".
        for (const auto& [name, count] : {std::pair{"exception", tile.exception}, std::pair{"running", tile.running},
                                          std::pair{"unreadable", tile.unreadable},
                                          std::pair{"memory faulty", tile.memory_faulty},
                                          std::pair{"memory not run", tile.memory_not_run}}) {
            if (count > 0) {
                outcomes += fmt::format("{}{} {}", outcomes.empty() ? "" : ", ", name, count);
            }
        }
        text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:>6} {:>5} {:>5}  {:<12} {}\n", tile.place.logical,
                            tile.place.physical, tile.place.row, tile.place.column, tile.failed(), tile.first, tile.last, soak.class_of(tile), outcomes);
    }
    return text;
}

// Written with the name "soak", which is how checks_from_json routes the record to soak_from_json.
// A missing duration is written as null.
json soak_json(const Soak& soak) {
    json tiles = json::array();
    for (const SoakTile& tile : soak.tiles) {
        tiles.push_back({{"logical", tile.place.logical},
                         {"physical", tile.place.physical},
                         {"row", tile.place.row},
                         {"column", tile.place.column},
                         {"failed", tile.failed()},
                         {"first", tile.first},
                         {"last", tile.last},
                         {"class", soak.class_of(tile)},
                         {"by_outcome",
                          {{"exception", tile.exception},
                           {"running", tile.running},
                           {"unreadable", tile.unreadable},
                           {"memory_faulty", tile.memory_faulty},
                           {"memory_not_run", tile.memory_not_run}}}});
    }
    return {{"name", "soak"},
            {"cycles_requested", soak.cycles_requested},
            {"duration_seconds", soak.duration_seconds ? json(*soak.duration_seconds) : json(nullptr)},
            {"cycles", soak.cycles},
            {"cut_short", soak.cut_short},
            {"tiles", std::move(tiles)}};
}

// Top-level members are reported under "checks[]." and tile members under where. The duration is
// set only when the member is present and not null, and cut_short only when the member is a
// boolean true.
Soak soak_from_json(const json& record, JsonFields& fields) {
    constexpr const char* where = "checks[].tiles[].";
    Soak soak;
    soak.cycles_requested = fields.number(record, "cycles_requested", "checks[].").value_or(0);
    soak.cycles = fields.number(record, "cycles", "checks[].").value_or(0);
    if (const json* duration = fields.field(record, "duration_seconds", json::value_t::number_float, "checks[].");
        duration != nullptr && !duration->is_null()) {
        soak.duration_seconds = duration->get<double>();
    }
    if (const json* cut = fields.field(record, "cut_short", json::value_t::boolean, "checks[]."); cut != nullptr) {
        soak.cut_short = cut->is_boolean() && cut->get<bool>();
    }
    const json* tiles = fields.field(record, "tiles", json::value_t::array, "checks[].");
    // A missing or null tiles array, or one longer than the floor plan has tiles, fails and
    // returns the soak with no tiles.
    if (tiles == nullptr || tiles->is_null() || tiles->size() > vyx_exchange::k7m0_tile_count) {
        fields.fail("checks[].tiles of the soak is missing or holds more than every tile");
        return soak;
    }
    std::vector<bool> seen(vyx_exchange::k7m0_tile_count);
    for (const json& entry : *tiles) {
        SoakTile tile;
        const std::uint32_t logical = fields.number(entry, "logical", where).value_or(0);
        const std::uint32_t physical = fields.number(entry, "physical", where).value_or(0);
        const std::uint32_t row = fields.number(entry, "row", where).value_or(0);
        const std::uint32_t column = fields.number(entry, "column", where).value_or(0);
        // Stops at the first tile whose place numbers could not be read, before they are range
        // checked.
        if (!fields.error().empty()) {
            return soak;
        }
        // seen rejects a logical number already listed, under the same message used for a tile off
        // the floor plan.
        if (logical >= vyx_exchange::k7m0_tile_count || physical >= vyx_exchange::k7m0_tile_count ||
            row >= vyx_exchange::k7m0_rows || column >= vyx_exchange::k7m0_columns || seen[logical]) {
            fields.fail(fmt::format("checks[].tiles[]: soak tile {} is not on the floor plan or appears twice", logical));
            return soak;
        }
        seen[logical] = true;
        tile.place = {static_cast<std::uint16_t>(logical), static_cast<std::uint16_t>(physical),
                      static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(column)};
        tile.first = fields.number(entry, "first", where).value_or(0);
        tile.last = fields.number(entry, "last", where).value_or(0);
        const json empty = json::object();
        const json* by = fields.field(entry, "by_outcome", json::value_t::object, where);
        // A missing or null by_outcome is read as an empty object, so each count below goes
        // through fields.number on that object.
        const json& counts = by != nullptr && !by->is_null() ? *by : empty;
        tile.exception = fields.number(counts, "exception", "by_outcome.").value_or(0);
        tile.running = fields.number(counts, "running", "by_outcome.").value_or(0);
        tile.unreadable = fields.number(counts, "unreadable", "by_outcome.").value_or(0);
        tile.memory_faulty = fields.number(counts, "memory_faulty", "by_outcome.").value_or(0);
        tile.memory_not_run = fields.number(counts, "memory_not_run", "by_outcome.").value_or(0);
        // Each count is at most the cycles done, so their sum cannot wrap.
        for (std::uint32_t count : {tile.exception, tile.running, tile.unreadable, tile.memory_faulty, tile.memory_not_run}) {
            // For example, with 10 cycles done, an exception count of 11 fails, and the soak is
            // returned without this tile.
            if (count > soak.cycles) {
                fields.fail(fmt::format("checks[].tiles[]: soak tile {} failed more often than the cycles done", logical));
                return soak;
            }
        }
        soak.tiles.push_back(tile);
    }
    return soak;
}

// Adds nothing without a soak. Each failing tile gets its own copy of the run's labels, extended
// with its place and class.
void soak_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    if (!device.soak) {
        return;
    }
    const Soak& soak = *device.soak;
    metrics.add(cycles_family, labels, soak.cycles);
    metrics.add(cut_short_family, labels, soak.cut_short ? 1 : 0);
    metrics.declare(failures_family);
    for (const SoakTile& tile : soak.tiles) {
        Labels all = labels;
        all.insert(all.end(), {{"tile", std::to_string(tile.place.logical)},
                               {"physical", std::to_string(tile.place.physical)},
                               {"row", std::to_string(tile.place.row)},
                               {"column", std::to_string(tile.place.column)},
                               {"class", std::string(soak.class_of(tile))}});
        metrics.add(failures_family, std::move(all), tile.failed());
    }
}

}  // namespace vyx_diag
