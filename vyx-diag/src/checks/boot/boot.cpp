// The boot check: its examination of the loaded tiles, and its part in the
// human summary, the JSON section, the metrics and the floor plan.
#include "checks/boot/boot.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "json_fields.hpp"
#include "examine.hpp"
#include "symbolize.hpp"
#include "vyx_diag/text.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

// Runs the boot check and renders its outcome in every report format. Boot is reached only through
// boot_check(). Its examine() fills a Report's tiles, and result(), human_report(), the JSON
// section, the metrics and the floor plan are all derived from those tiles. tiles_from_json()
// rebuilds the same tiles from a written section and sorts them by logical number. style_of()
// picks a tile's floor-plan style from its state, and hex_or_dash() renders an optional register
// as ten-character hex such as 0x0000abcd, or as a dash when it is unset.
std::string hex_or_dash(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("{:#010x}", *value) : std::string("-");
}


// Okabe-Ito colours, told apart with red-green colour blindness too; the
// terminal takes the nearest of its 256 colours.
constexpr CellStyle ok_style{'.', "38;5;36", "#009e73", "ok (TEXCPT_PBRK0)", ""};          // bluish green
constexpr CellStyle exception_style{'X', "1;38;5;166", "#d55e00", "other exception", ""};  // vermillion
constexpr CellStyle running_style{'R', "1;38;5;74", "#56b4e9", "still running", ""};       // sky blue

// Maps each state to its legend style; Unreadable, and any value outside the four enumerators,
// falls through to unreadable_style.
const CellStyle& style_of(TileState state) {
    switch (state) {
    case TileState::Ok: return ok_style;
    case TileState::Exception: return exception_style;
    case TileState::Running: return running_style;
    case TileState::Unreadable: break;
    }
    return unreadable_style;
}

constexpr MetricFamily tiles_family{"vyx_diag_tiles", "Examined tiles by the state their context 0 was found in."};
constexpr MetricFamily tile_ok_family{
    "vyx_diag_tile_ok", "0 for each examined tile that did not stop on TEXCPT_PBRK0 (tile is the logical number)."};

}  // namespace

// max_tiles caps only the table rows; the summary line counts every tile, whatever the cap.
std::string human_report(const Report& report, std::size_t max_tiles) {
    if (report.tiles.empty()) {
        // A failed load still gives monitors that read standard output a line.
        return report.result == Result::Failed ? "no tiles examined: the load failed\n" : "";
    }
    const Counts counts = report.counts();
    std::string text = fmt::format("{} tiles examined: {} ok, {} exception, {} running, {} unreadable\n",
                                   counts.total(), counts.ok, counts.exception, counts.running, counts.unreadable);
    // When every tile is ok, the summary line is the whole text and no table header is written.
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
        // Reached once max_tiles rows are written; the rest are counted, not listed. With 5
        // failing tiles and max_tiles 3, three rows are written and the fourth failing tile prints
        // "... and 2 more tiles not on TEXCPT_PBRK0". With max_tiles 0, only that line follows the
        // header.
        if (shown == max_tiles) {
            const std::size_t more = counts.total() - counts.ok - shown;
            text += fmt::format("... and {} more tile{} not on TEXCPT_PBRK0\n", more, more == 1 ? "" : "s");
            break;
        }
        ++shown;
        // The widths match the header above so the columns line up; exception and error text pass
        // through terminal_safe before reaching the terminal.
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

// Member by member: a report holds a tile object for every tile of every
// device, and an initializer list would build each value twice.
void to_json(json& out, const TileReport& tile) {
    // Assigning an empty object first discards whatever out held. nlohmann::json's default object
    // keeps its keys sorted, so the dump lists members by name whatever order they are set in, the
    // order write_tiles also uses.
    out = json::object();
    out["logical"] = tile.logical;
    out["physical"] = tile.physical;
    out["row"] = tile.row;
    out["column"] = tile.column;
    out["state"] = state_name(tile.state);
    // Every optional member is always present as a key; only stop is left out when the tile has
    // none.
    out["context_state"] = optional_json(tile.context_state);
    out["status"] = optional_json(tile.status);
    out["pc"] = optional_json(tile.pc);
    out["exception"] = optional_json(tile.exception);
    out["error"] = optional_json(tile.error);
    if (tile.stop) {
        out["stop"] = *tile.stop;
    }
}

namespace {

// Reads the section's tiles array into device.tiles; a missing or mistyped array leaves the report
// untouched. Each entry is checked against the entries before it, and any failure is recorded in
// fields and ends the read.
void tiles_from_json(const json& section, JsonFields& fields, Report& device) {
    const json* tiles = fields.field(section, "tiles", json::value_t::array);
    if (tiles == nullptr) {
        return;
    }
    // A tile appears once, by logical and by physical number, on the floor plan.
    std::vector<bool> seen_logical(vyx_exchange::k7m0_tile_count);
    std::vector<bool> seen_physical(vyx_exchange::k7m0_tile_count);
    for (const json& entry : *tiles) {
        // Stops on an error left by the previous entry, so a tile whose own fields failed is still
        // kept, but nothing after it is read.
        if (!fields.error().empty()) {
            return;
        }
        const std::optional<TilePlace> place = read_tile_place(entry, fields, "tiles[]");
        if (!place) {
            return;
        }
        // Checked before marking, so the later of two entries sharing a logical or a physical
        // number is the one rejected.
        if (seen_logical[place->logical] || seen_physical[place->physical]) {
            fields.fail(fmt::format("tiles[]: tile {} (physical {}) appears twice", place->logical, place->physical));
            return;
        }
        if (!tile_place_agrees(*place, fields, "tiles[]")) {
            return;
        }
        seen_logical[place->logical] = true;
        seen_physical[place->physical] = true;
        TileReport tile;
        tile.logical = place->logical;
        tile.physical = place->physical;
        tile.row = place->row;
        tile.column = place->column;
        // An unknown or missing state name fails the read, yet the tile still goes in as
        // Unreadable; the loop then ends at the next entry.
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
        // stop is optional: it is read only when present and only while no error is pending.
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
    // In logical order, as a run lists them, whatever order the file has:
    // the other checks look tiles up by number.
    std::ranges::sort(device.tiles, {}, &TileReport::logical);
}

// Every state gets a tiles sample even at zero, so each state's series exists for each device.
// tile_ok is declared up front so its family appears even when every tile is ok and no sample
// follows. Each failing tile then gets a 0 sample labelled with its numbers, state and exception.
void tiles_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    // Returns a copy with the extra labels after the caller's, leaving the caller's list
    // unchanged.
    auto with = [&](Labels more) {
        Labels all = labels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Counts counts = device.counts();
    for (TileState state : all_tile_states) {
        metrics.add(tiles_family, with({{"state", std::string(state_name(state))}}), counts[state]);
    }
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

class Boot final : public Check {
public:
    std::string_view name() const override { return "boot"; }
    bool always_runs() const override { return true; }
    std::string_view description() const override { return "does every tile boot, run and stop on TEXCPT_PBRK0"; }
    double timeout_seconds() const override { return boot_timeout_seconds; }

    // Places the chosen tiles on the k7m0 topology, waits up to the settings' timeout for them to
    // stop, reclassifies planned endings, then locates where the tiles stopped.
    void examine(const Examination& examination, Report& report) const override {
        const auto topology = vyx_exchange::Topology::k7m0();
        // duration_cast truncates toward zero: 2 seconds gives 2000000000 ns, and 1.5e-9 seconds
        // gives 1 ns.
        const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(examination.settings.timeout_seconds));
        // The progress update is marked finished when every tile has settled, e.g. 64 of 64.
        auto watched = [&](std::size_t settled, std::size_t total) {
            examination.progress.update(fmt::format("watching tiles: {} of {} stopped", settled, total),
                                        settled == total);
        };
        report.tiles = examine_tiles(examination.device, place_tiles(topology, examination.settings.chosen_tiles()),
                                     timeout, watched);
        // A tile that ended where the run's checks end it by design booted
        // and ran; the check that ended it reports it.
        for (TileReport& tile : report.tiles) {
            // Only Exception tiles with a read status can be reclassified. This runs before
            // tiles_result, so the progress message below and result() both see the corrected
            // state.
            if (tile.state == TileState::Exception && tile.status && examination.ends_by_design(*tile.status)) {
                tile.state = TileState::Ok;
            }
        }
        // The extra progress line appears only while some tile still fails.
        if (tiles_result(report.tiles) != Result::Ok) {
            examination.progress.show("reading where the failing tiles stopped");
        }
        // Receives all tiles; the stops it locates feed details(), describe() and the JSON "stop"
        // member.
        symbolize_stops(report.tiles, examination.application, examination.device, examination.settings.sdk);
    }

    // Its tiles', or the section's without tiles.
    std::optional<Result> result(const Report& report) const override {
        // An empty tile list means no tile was examined, as after a failed load, so the section's
        // stored result stands.
        return report.tiles.empty() ? report.result : tiles_result(report.tiles);
    }

    std::string human(const Report& report) const override { return human_report(report); }
    std::string details(const Report& report) const override { return stops_text(report); }

    // The summary counts are always written. The tile array is written as objects, or, while a
    // TileTextDeferral lives on this thread, as a token that the deferral later splices into the
    // dumped text.
    void section_json(const Report& report, json& section) const override {
        const Counts counts = report.counts();
        section["summary"] = {{"examined", counts.total()},
                              {"ok", counts.ok},
                              {"exception", counts.exception},
                              {"running", counts.running},
                              {"unreadable", counts.unreadable}};
        if (TileTextDeferral* deferral = TileTextDeferral::active()) {
            section["tiles"] = deferral->defer(report.tiles);
        } else {
            section["tiles"] = report.tiles;
        }
    }
    void section_from_json(const json& section, JsonFields& fields, Report& report) const override {
        tiles_from_json(section, fields, report);
    }
    std::optional<json> record_json(const Report& report) const override {
        return json{{"name", name()}, {"result", result_name(*result(report))}};
    }
    // Its record is the section's tiles: the entry only says it is there.
    void record_from_json(const json& /*record*/, JsonFields& /*fields*/, Report& /*report*/) const override {}
    void metrics(const Report& report, const Labels& labels, Metrics& metrics) const override {
        tiles_metrics(report, labels, metrics);
    }

    // The floor plan uses this check only when it examined tiles.
    bool places_tiles(const Report& report) const override { return !report.tiles.empty(); }
    void paint(const Report& report, FloorPlan& plan) const override {
        for (const TileReport& tile : report.tiles) {
            // Physical numbers at or past floor_tiles have no cell and are skipped.
            if (tile.physical < floor_tiles) {
                plan.cells[tile.physical] = &style_of(tile.state);
            }
        }
        // The legend includes not_examined_style even though paint() itself never assigns it to a
        // cell.
        plan.legend = {&ok_style, &exception_style, &running_style, &unreadable_style, &not_examined_style};
    }
    void describe(const Report& report, const FloorPlan& /*plan*/, std::size_t physical,
                  std::string& title) const override {
        // Row and column come from the physical number alone, so unexamined cells get them too:
        // with C columns, physical 2*C+3 is row 2, column 3.
        const auto row = physical / vyx_exchange::k7m0_columns;
        const auto column = physical % vyx_exchange::k7m0_columns;
        const auto tile = std::ranges::find(report.tiles, physical, &TileReport::physical);
        if (tile == report.tiles.end()) {
            title += fmt::format("physical tile {} (row {}, column {})\nnot examined", physical, row, column);
            return;
        }
        // For an examined tile, the row and column stored in the tile are shown, not the ones
        // derived above.
        title += fmt::format("logical tile {}, physical tile {} (row {}, column {})\n{}: pc {}, {}", tile->logical,
                             tile->physical, tile->row, tile->column, state_name(tile->state), hex_or_dash(tile->pc),
                             tile->exception.value_or("no exception read"));
        if (tile->stop) {
            title += "\nat " + tile->stop->location();
            if (tile->stop->corrupted()) {
                title += " (corrupted load)";
            }
        }
        if (tile->error) {
            title += "\n" + *tile->error;
        }
    }

    // failure_of returns the state name of each non-ok tile, so these kinds are the names of the
    // three failing states.
    std::vector<std::string_view> failure_kinds() const override { return {"exception", "running", "unreadable"}; }
    std::optional<std::string_view> failure_of(const Report& /*report*/, const TileReport& tile) const override {
        if (tile.state == TileState::Ok) {
            return std::nullopt;
        }
        return state_name(tile.state);
    }
};

}  // namespace

// A function-local static: built once on the first call, with initialisation safe under concurrent
// first calls, and valid for the rest of the program.
const Check& boot_check() {
    static const Boot check;
    return check;
}

}  // namespace vyx_diag
