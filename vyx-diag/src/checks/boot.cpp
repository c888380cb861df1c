// The boot check: its examination of the loaded tiles, and its part in the
// human summary, the JSON section and the metrics.
#include "vyx_diag/checks/boot.hpp"

#include <chrono>

#include <fmt/format.h>

#include "../json_fields.hpp"
#include "vyx_diag/examine.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/symbolize.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

// Formats a register value as 0x and eight hex digits, the # prefix counting toward the width of
// 10, so 0x1f prints as 0x0000001f; a value that was not read prints as "-", which keeps every
// table column filled.
std::string hex_or_dash(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("{:#010x}", *value) : std::string("-");
}


// The first family counts the examined tiles in each state. The second has one sample, always 0,
// for each failing tile, so a passing tile has no series of its own.
constexpr MetricFamily tiles_family{"vyx_diag_tiles", "Examined tiles by the state their context 0 was found in."};
constexpr MetricFamily tile_ok_family{
    "vyx_diag_tile_ok", "0 for each examined tile that did not stop on TEXCPT_PBRK0 (tile is the logical number)."};

}  // namespace

void boot_examine(const Options& options, const vyx_package::Application& application, vyx_driver::Device& device,
                  Report& report, Progress& progress) {
    const auto topology = vyx_exchange::Topology::k7m0();
    // An empty tile list in the options means every tile: "all" is parsed against the topology's
    // tile count, and that list is taken as valid without a check.
    std::vector<std::uint16_t> logical = options.tiles;
    if (logical.empty()) {
        logical = *parse_tile_list("all", topology.tile_count());
    }
    // Converts fractional seconds to whole nanoseconds, truncating: 2.5 becomes 2500000000.
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options.timeout_seconds));
    // Progress callback for the examination. The line is marked final once every tile has settled,
    // as in "1472 of 1472 stopped".
    auto watched = [&](std::size_t settled, std::size_t total) {
        progress.update(fmt::format("watching tiles: {} of {} stopped", settled, total), settled == total);
    };
    // Tiles are placed through the K7M0 topology first, so each report carries its logical and
    // physical numbers, row and column, in the order of the logical list.
    report.tiles = examine_tiles(device, place_tiles(topology, logical), timeout, watched);
    if (report.memory) {
        // The memory check's tiles end on TEXCPT_MEMERR when it found a
        // fault: they booted and ran, and the memory check reports them.
        for (TileReport& tile : report.tiles) {
            // Only a tile whose status was read can be reclassified; the exception is decoded from
            // that status word.
            if (tile.state == TileState::Exception && tile.status &&
                vyx_driver::TileException::from_status(*tile.status) == vyx_driver::TileException::MemoryError) {
                tile.state = TileState::Ok;
            }
        }
    }
    // The result is computed after the reclassification, so tiles that stopped on a memory error
    // do not fail the boot check.
    report.result = tiles_result(report.tiles);
    if (report.result != Result::Ok) {
        progress.show("reading where the failing tiles stopped");
    }
    // Runs after the result is fixed, with the application and SDK, to map where the failing tiles
    // stopped.
    symbolize_stops(report.tiles, application, device, options.sdk);
}

// Returns the summary line, then a table of at most max_tiles failing tiles. With 10 failing and
// max_tiles 3, the fourth failing tile hits the limit: more = 10 - 3 = 7, giving "... and 7 more
// tiles". With exactly 3 failing, the loop ends before that line.
std::string human_report(const Report& report, std::size_t max_tiles) {
    // With no tiles examined, a failed load gives a line; any other result gives an empty string.
    if (report.tiles.empty()) {
        // A failed load still gives monitors that read standard output a line.
        return report.result == Result::Failed ? "no tiles examined: the load failed\n" : "";
    }
    const Counts counts = report.counts();
    std::string text = fmt::format("{} tiles examined: {} ok, {} exception, {} running, {} unreadable\n",
                                   counts.total(), counts.ok, counts.exception, counts.running, counts.unreadable);
    // When every tile is ok, the table is left out.
    if (counts.ok == counts.total()) {
        return text;
    }
    text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:<10} {:<10} {}\n", "logical", "physical", "row", "column",
                        "state", "pc", "status", "exception");
    std::size_t shown = 0;
    for (const TileReport& tile : report.tiles) {
        if (tile.state == TileState::Ok) {
            continue;
        }
        if (shown == max_tiles) {
            const std::size_t more = counts.total() - counts.ok - shown;
            text += fmt::format("... and {} more tile{} not on TEXCPT_PBRK0\n", more, more == 1 ? "" : "s");
            break;
        }
        ++shown;
        std::string line = fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:<10} {:<10} {}", tile.logical, tile.physical,
                                       tile.row, tile.column, state_name(tile.state), hex_or_dash(tile.pc),
                                       hex_or_dash(tile.status), terminal_safe(tile.exception.value_or("-")));
        if (tile.error) {
            line += fmt::format(" ({})", terminal_safe(*tile.error));
        }
        text += line + "\n";
    }
    return text;
}

void to_json(json& out, const TileReport& tile) {
    // Optional fields are written through optional_json, and stop is added only when the tile has
    // one.
    out = json{{"logical", tile.logical},
               {"physical", tile.physical},
               {"row", tile.row},
               {"column", tile.column},
               {"state", state_name(tile.state)},
               {"context_state", optional_json(tile.context_state)},
               {"status", optional_json(tile.status)},
               {"pc", optional_json(tile.pc)},
               {"exception", optional_json(tile.exception)},
               {"error", optional_json(tile.error)}};
    if (tile.stop) {
        out["stop"] = *tile.stop;
    }
}

// The summary holds the counts by state; the tiles array is written through to_json(TileReport)
// above.
void boot_to_json(const Report& device, json& section) {
    const Counts counts = device.counts();
    section["summary"] = {{"examined", counts.total()},
                          {"ok", counts.ok},
                          {"exception", counts.exception},
                          {"running", counts.running},
                          {"unreadable", counts.unreadable}};
    section["tiles"] = device.tiles;
}

void boot_from_json(const json& section, JsonFields& fields, Report& device) {
    // Without a tiles array, the section adds no tiles.
    const json* tiles = fields.field(section, "tiles", json::value_t::array);
    if (tiles == nullptr) {
        return;
    }
    // A tile appears once, by logical and by physical number, on the floor plan.
    std::vector<bool> seen_logical(vyx_exchange::k7m0_tile_count);
    std::vector<bool> seen_physical(vyx_exchange::k7m0_tile_count);
    for (const json& entry : *tiles) {
        // Once any field has failed, the remaining entries are skipped, so the first error is the
        // one that is kept.
        if (!fields.error().empty()) {
            return;
        }
        TileReport tile;
        // Read wide, so that 65836 is not taken for tile 300.
        const std::uint32_t logical = fields.number(entry, "logical", "tiles[].").value_or(0);
        const std::uint32_t physical = fields.number(entry, "physical", "tiles[].").value_or(0);
        const std::uint32_t row = fields.number(entry, "row", "tiles[].").value_or(0);
        const std::uint32_t column = fields.number(entry, "column", "tiles[].").value_or(0);
        tile.logical = static_cast<std::uint16_t>(logical);
        tile.physical = static_cast<std::uint16_t>(physical);
        tile.row = static_cast<std::uint16_t>(row);
        tile.column = static_cast<std::uint16_t>(column);
        if (fields.error().empty()) {
            if (logical >= vyx_exchange::k7m0_tile_count || physical >= vyx_exchange::k7m0_tile_count ||
                row >= vyx_exchange::k7m0_rows || column >= vyx_exchange::k7m0_columns) {
                fields.fail(fmt::format("tiles[]: tile {} (physical {}, row {}, column {}) is not on the floor plan",
                                        logical, physical, row, column));
                return;
            }
            // By this point every number is in range, so the truncated 16-bit values equal the
            // ones that were read and can index the seen tables.
            if (seen_logical[tile.logical] || seen_physical[tile.physical]) {
                fields.fail(fmt::format("tiles[]: tile {} (physical {}) appears twice", tile.logical, tile.physical));
                return;
            }
            seen_logical[tile.logical] = true;
            seen_physical[tile.physical] = true;
        }
        // A missing or unknown state fails the read, but the tile is still kept as Unreadable
        // until the next entry stops the loop.
        const auto state = state_from_name(fields.text(entry, "state", "tiles[].").value_or(""));
        if (!state) {
            fields.fail("tiles[].state is not a tile state");
        }
        tile.state = state.value_or(TileState::Unreadable);
        tile.context_state = fields.number(entry, "context_state", "tiles[].");
        tile.status = fields.number(entry, "status", "tiles[].");
        tile.pc = fields.number(entry, "pc", "tiles[].");
        tile.exception = fields.text(entry, "exception", "tiles[].");
        tile.error = fields.text(entry, "error", "tiles[].");
        // The stop is read only when no error has been recorded yet; its reader's message becomes
        // the failure.
        if (entry.is_object() && entry.contains("stop") && fields.error().empty()) {
            auto stop = stop_from_json(entry["stop"]);
            if (stop) {
                tile.stop = std::move(*stop);
            } else {
                fields.fail(stop.error().message());
            }
        }
        device.tiles.push_back(std::move(tile));
    }
}

void boot_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    // Builds the label set for one sample: the device's labels first, then this sample's own.
    auto with = [&](Labels more) {
        Labels all = labels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Counts counts = device.counts();
    for (TileState state : all_tile_states) {
        metrics.add(tiles_family, with({{"state", std::string(state_name(state))}}), counts[state]);
    }
    // Declared before the loop, so the family is registered even when no tile fails and no sample
    // is added.
    metrics.declare(tile_ok_family);
    for (const TileReport& tile : device.tiles) {
        if (tile.state != TileState::Ok) {
            metrics.add(tile_ok_family,
                        with({{"tile", std::to_string(tile.logical)},
                              {"physical", std::to_string(tile.physical)},
                              {"row", std::to_string(tile.row)},
                              {"column", std::to_string(tile.column)},
                              {"state", std::string(state_name(tile.state))},
                              {"exception", tile.exception.value_or("")}}),
                        0);
        }
    }
}

}  // namespace vyx_diag
