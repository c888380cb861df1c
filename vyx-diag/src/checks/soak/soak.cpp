// A soak's counting, and its part in the human summary, the JSON section,
// the metrics and the floor plan.
#include "checks/soak/soak.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checks/registry.hpp"
#include "json_fields.hpp"
#include "vyx_diag/text.hpp"
#include "vyx_exchange.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

constexpr MetricFamily cycles_family{"vyx_diag_soak_cycles_total", "Cycles of the soak that ran to the end.", "counter"};
constexpr MetricFamily cut_short_family{
    "vyx_diag_soak_cut_short", "1 when the soak ended early on a signal or the time limit, else 0.", "gauge"};
constexpr MetricFamily failed_loads_family{
    "vyx_diag_soak_failed_loads_total", "Cycles of the soak whose load failed, so that no tile was examined in them.",
    "counter"};
constexpr MetricFamily failures_family{
    "vyx_diag_soak_tile_failures_total",
    "Cycles in which the tile failed (tile is the logical number; class solid or intermittent).", "counter"};

// A sequential scale from light to dark (viridis), in order of lightness so
// that it reads in grey and with any colour blindness; the symbols grow in
// weight with it.
constexpr std::array<CellStyle, all_heats.size()> heat_styles = {{
    {'.', "38;5;184", "#fde725", "clean", ""},
    {':', "38;5;77", "#5ec962", "failed in under 1/4 of the cycles", ""},
    {'+', "38;5;30", "#21918c", "in 1/4 to under 1/2", ""},
    {'*', "38;5;61", "#3b528b", "in 1/2 to under all", ""},
    {'#', "1;38;5;53", "#440154", "in every cycle", ""},
    {'-', "2", "#ffffff", "not examined", "#bbbbbb"},
}};

// Indexes heat_styles by the enumerator's value, so the rows of heat_styles must stay in the order
// of Heat (Clean, UnderQuarter, UnderHalf, UnderAll, Every, NotExamined); describe also compares
// cell pointers against these entries, which works because they live in one static array.
const CellStyle& heat_style(Heat heat) { return heat_styles[static_cast<std::size_t>(heat)]; }

// Only a count of exactly 1 is singular; 0 reads "0 cycles".
std::string_view cycles_word(std::uint32_t count) { return count == 1 ? "cycle" : "cycles"; }

// "memory_faulty" as the human report and the tooltips name it.
std::string kind_label(std::string_view kind) {
    // Copies the kind and turns each underscore into a space, e.g. "memory_faulty" becomes "memory
    // faulty".
    std::string label(kind);
    std::ranges::replace(label, '_', ' ');
    return label;
}

// Empty when the report holds no soak record; otherwise a summary line, optional lines for the
// cut-short reason and the last failed load, then a table of at most max_tiles failing tiles.
std::string soak_human(const Report& report, std::size_t max_tiles = 20) {
    const Soak* record = report.checks.find<Soak>();
    if (record == nullptr) {
        return "";
    }
    const Soak& soak = *record;
    // Every listed tile failed in at least one cycle, so the tiles that are not solid are counted
    // as intermittent by subtraction below.
    std::size_t solid = 0;
    for (const SoakTile& tile : soak.tiles) {
        solid += soak.class_of(tile) == "solid" ? 1 : 0;
    }
    // With a bound of 5 and 3 cycles done this reads "3 of 5 cycles"; the noun follows the
    // requested count. Unbounded, it reads "3 cycles".
    std::string cycles = soak.cycles_requested > 0
                             ? fmt::format("{} of {} {}", soak.cycles, soak.cycles_requested, cycles_word(soak.cycles_requested))
                             : fmt::format("{} {}", soak.cycles, cycles_word(soak.cycles));
    // Traced with duration 60: bounded and cut short after 12.34 s gives ", 12.3 s of at most 60
    // s"; unbounded gives " in 12.3 s of 60 s"; cut short with no measured time gives ", at most
    // 60 s" or " of 60 s"; a finished run gives ", at most 60 s" or " in 60 s".
    if (soak.duration_seconds) {
        const bool bounded = soak.cycles_requested > 0;
        if (soak.cut_short && soak.seconds) {
            // The time it ran, beside the time it was to run.
            cycles += fmt::format("{}{:.1f} s of {}{:g} s", bounded ? ", " : " in ", *soak.seconds,
                                  bounded ? "at most " : "", *soak.duration_seconds);
        } else if (soak.cut_short) {
            cycles += fmt::format("{}{:g} s", bounded ? ", at most " : " of ", *soak.duration_seconds);
        } else {
            cycles += fmt::format("{}{:g} s", bounded ? ", at most " : " in ", *soak.duration_seconds);
        }
    }
    if (soak.failed_loads > 0) {
        cycles += fmt::format(", {} with a failed load", soak.failed_loads);
    }
    if (soak.cut_short) {
        cycles += ", cut short";
    }
    // E.g. "soak: 3 of 5 cycles, cut short; 2 tiles failed: 1 solid, 1 intermittent".
    std::string text = fmt::format("soak: {}; {} tile{} failed: {} solid, {} intermittent\n", cycles, soak.tiles.size(),
                                   soak.tiles.size() == 1 ? "" : "s", solid, soak.tiles.size() - solid);
    // The reason is printed only for a soak that was cut short, and only through terminal_safe.
    if (soak.cut_short && soak.cut_short_reason) {
        text += fmt::format("cut short: {}\n", terminal_safe(*soak.cut_short_reason));
    }
    if (soak.last_failed_load) {
        // Its first line; the causes are in the JSON report.
        const std::string_view error = soak.last_failed_load->error;
        // find returns npos for a one-line error, and substr then keeps the whole string; the ",
        // the last of N" note appears only when more than one load failed.
        text += fmt::format("the load failed in cycle {}{}: {}\n", soak.last_failed_load->cycle,
                            soak.failed_loads > 1 ? fmt::format(", the last of {}", soak.failed_loads) : "",
                            terminal_safe(error.substr(0, error.find('\n'))));
    }
    // With no failing tile the table and its header are left out.
    if (soak.tiles.empty()) {
        return text;
    }
    // The widths here must match the row format below, or the columns drift apart.
    text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:>6} {:>5} {:>5}  {:<12} {}\n", "logical", "physical", "row",
                        "column", "failed", "first", "last", "class", "by outcome");
    std::size_t shown = 0;
    for (const SoakTile& tile : soak.tiles) {
        // The post-increment lets max_tiles rows through and turns the next tile into the note: 25
        // tiles with max_tiles 20 print 20 rows and "... and 5 more failing tiles"; exactly 20
        // tiles print no note.
        if (shown++ == max_tiles) {
            text += fmt::format("... and {} more failing tiles\n", soak.tiles.size() - max_tiles);
            break;
        }
        std::string outcomes;
        // Kinds appear in the order of all_failure_kinds, and kinds with a zero count are left
        // out, e.g. "memory faulty 2, boot 1".
        for (const std::string_view kind : all_failure_kinds()) {
            if (const std::uint32_t count = tile.count(kind); count > 0) {
                outcomes += fmt::format("{}{} {}", outcomes.empty() ? "" : ", ", kind_label(kind), count);
            }
        }
        text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:>6} {:>5} {:>5}  {:<12} {}\n", tile.place.logical,
                            tile.place.physical, tile.place.row, tile.place.column, tile.failed(), tile.first, tile.last, soak.class_of(tile), outcomes);
    }
    return text;
}

// A soak's counts of one tile, for its tooltip.
std::string soak_title(const SoakTile* tile, const Soak& soak) {
    // Cycles whose load failed examined no tile, so they are left out of the denominator, and the
    // word "examined" marks that they were.
    const std::uint32_t examined = soak.examined_cycles();
    const std::string of = fmt::format("{} {}{}", examined, soak.failed_loads > 0 ? "examined " : "", cycles_word(examined));
    // A null tile is a tile that was examined but never failed.
    if (tile == nullptr) {
        return fmt::format("\nsoak: failed in 0 of {}", of);
    }
    std::string title = fmt::format("\nsoak: failed in {} of {} ({}), first {}, last {}", tile->failed(), of,
                                    soak.class_of(*tile), tile->first, tile->last);
    for (const std::string_view kind : all_failure_kinds()) {
        if (const std::uint32_t count = tile->count(kind); count > 0) {
            title += fmt::format("\n  {} {}", kind_label(kind), count);
        }
    }
    return title;
}

}  // namespace

// Adds the per-kind counts; since a tile is counted once per cycle, the sum is the number of
// cycles in which it failed.
std::uint32_t SoakTile::failed() const {
    std::uint32_t sum = 0;
    for (const auto& [kind, count] : failed_by) {
        sum += count;
    }
    return sum;
}

// The map's transparent comparator lets a string_view be looked up without building a string; an
// absent kind counts 0.
std::uint32_t SoakTile::count(std::string_view kind) const {
    const auto it = failed_by.find(kind);
    return it != failed_by.end() ? it->second : 0;
}

// Compared with >= against the examined cycles, so a tile with failures is solid whenever it
// failed in every examined cycle, and also when no cycle counts as examined.
std::string_view Soak::class_of(const SoakTile& tile) const {
    if (tile.failed() == 0) {
        return "clean";
    }
    return tile.failed() >= examined_cycles() ? "solid" : "intermittent";
}

// Call once per cycle with increasing numbers: first and last rely on it, and tiles are re-sorted
// at the end of each call.
void count_cycle(const Report& cycle, std::uint32_t number, Soak& soak) {
    for (const TileReport& tile : cycle.tiles) {
        std::optional<std::string_view> failure;
        for (const Check* check : all_checks()) {
            // Checks are tried in the order of all_checks and the first that names a failure wins,
            // so a tile adds at most one count per cycle.
            if ((failure = check->failure_of(cycle, tile))) {
                break;
            }
        }
        if (!failure) {
            continue;
        }
        // Tiles are matched by logical number with a linear search.
        auto it = std::ranges::find(soak.tiles, tile.logical, [](const SoakTile& t) { return t.place.logical; });
        if (it == soak.tiles.end()) {
            // A new record starts at this cycle; last is set just below for new and known tiles
            // alike.
            soak.tiles.push_back({.place = {tile.logical, tile.physical, tile.row, tile.column}, .failed_by = {}, .first = number, .last = 0});
            it = std::prev(soak.tiles.end());
        }
        it->last = number;
        // operator[] creates a zero count for a kind not seen before, then increments it.
        ++it->failed_by[std::string(*failure)];
    }
    // Most failures first, then by logical number.
    std::ranges::sort(soak.tiles, [](const SoakTile& a, const SoakTile& b) {
        return a.failed() != b.failed() ? a.failed() > b.failed() : a.place.logical < b.place.logical;
    });
}

// The failure count is widened to 64 bits so that failed * 4 cannot wrap. With 10 cycles: 2
// failures give UnderQuarter (8 < 10), 3 give UnderHalf (6 < 10), 5 give UnderAll, and 10 or more
// give Every.
Heat heat_of(const TileReport* tile, const SoakTile* soak, std::uint32_t cycles) {
    const std::uint64_t failed = soak != nullptr ? soak->failed() : 0;
    if (failed == 0) {
        // No failure: Clean when the tile appears in the cycle's report, NotExamined when it does
        // not.
        return tile != nullptr ? Heat::Clean : Heat::NotExamined;
    }
    if (failed * 4 < cycles) {
        return Heat::UnderQuarter;
    }
    if (failed * 2 < cycles) {
        return Heat::UnderHalf;
    }
    return failed < cycles ? Heat::UnderAll : Heat::Every;
}

// Unlike the human table, by_outcome lists every failure kind, zeros included.
json soak_json(const Soak& soak) {
    json tiles = json::array();
    for (const SoakTile& tile : soak.tiles) {
        json by_outcome = json::object();
        for (const std::string_view kind : all_failure_kinds()) {
            by_outcome[std::string(kind)] = tile.count(kind);
        }
        tiles.push_back({{"logical", tile.place.logical},
                         {"physical", tile.place.physical},
                         {"row", tile.place.row},
                         {"column", tile.place.column},
                         {"failed", tile.failed()},
                         {"first", tile.first},
                         {"last", tile.last},
                         {"class", soak.class_of(tile)},
                         {"by_outcome", std::move(by_outcome)}});
    }
    // duration_seconds is written as null when the soak had no duration, and soak_from_json reads
    // null as absent.
    json record{{"name", "soak"},
                {"cycles_requested", soak.cycles_requested},
                {"duration_seconds", soak.duration_seconds ? json(*soak.duration_seconds) : json(nullptr)},
                {"cycles", soak.cycles},
                {"cut_short", soak.cut_short},
                {"tiles", std::move(tiles)}};
    // Members of their own only when they say something.
    if (soak.seconds) {
        record["seconds"] = *soak.seconds;
    }
    if (soak.failed_loads > 0) {
        record["failed_loads"] = soak.failed_loads;
    }
    if (soak.last_failed_load) {
        record["last_failed_load"] = {{"cycle", soak.last_failed_load->cycle},
                                      {"error", text_json(soak.last_failed_load->error)}};
    }
    if (soak.cut_short_reason) {
        record["cut_short_reason"] = text_json(*soak.cut_short_reason);
    }
    return record;
}

// Reads the record back, recording any error in fields and returning the soak as read up to that
// point; fields that cannot be read default to 0.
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
        // The flag is set only for a boolean true; any other value leaves it false.
        soak.cut_short = cut->is_boolean() && cut->get<bool>();
    }
    // soak_json writes these members only when they carry something, so they are looked up only
    // when the record has them.
    auto has = [&](const char* name) { return record.is_object() && record.contains(name); };
    if (has("seconds")) {
        const json* seconds = fields.field(record, "seconds", json::value_t::number_float, "checks[].");
        if (seconds != nullptr && !seconds->is_null()) {
            soak.seconds = seconds->get<double>();
        }
    }
    if (has("failed_loads")) {
        soak.failed_loads = fields.number(record, "failed_loads", "checks[].").value_or(0);
    }
    if (has("last_failed_load")) {
        const json* failure = fields.field(record, "last_failed_load", json::value_t::object, "checks[].");
        if (failure != nullptr && !failure->is_null()) {
            const std::uint32_t cycle = fields.number(*failure, "cycle", "checks[].last_failed_load.").value_or(0);
            const std::string error = fields.text(*failure, "error", "checks[].last_failed_load.").value_or("");
            soak.last_failed_load = SoakLoadFailure{cycle, error};
        }
    }
    if (has("cut_short_reason")) {
        soak.cut_short_reason = fields.text(record, "cut_short_reason", "checks[].");
    }
    // Only checked when nothing failed so far. E.g. 4 cycles with 5 failed loads, or a last failed
    // load in cycle 0 or cycle 5, is rejected.
    if (fields.error().empty() && (soak.failed_loads > soak.cycles ||
                                   (soak.last_failed_load && (soak.last_failed_load->cycle == 0 ||
                                                              soak.last_failed_load->cycle > soak.cycles)))) {
        fields.fail("checks[].failed_loads: more failed loads, or a later one, than the cycles done");
        return soak;
    }
    const json* tiles = fields.field(record, "tiles", json::value_t::array, "checks[].");
    // A missing, null or non-array list is refused, as is one with more entries than there are
    // tiles.
    if (tiles == nullptr || tiles->is_null() || tiles->size() > vyx_exchange::k7m0_tile_count) {
        fields.fail("checks[].tiles of the soak is missing or holds more than every tile");
        return soak;
    }
    // A tile is counted once: by logical number, and in its place on the
    // floor plan, where a second record would hide the first one's heat.
    std::vector<bool> seen(vyx_exchange::k7m0_tile_count);
    // These index by logical and physical number, which must both be below k7m0_tile_count;
    // at_physical keeps the logical number of the tile already seen at each place for the error
    // message.
    std::vector<std::optional<std::uint16_t>> at_physical(vyx_exchange::k7m0_tile_count);
    for (const json& entry : *tiles) {
        SoakTile tile;
        // A place that cannot be read ends the reading with its error already in fields.
        const std::optional<TilePlace> place = read_tile_place(entry, fields, "checks[].tiles[]");
        if (!place) {
            return soak;
        }
        if (seen[place->logical]) {
            fields.fail(fmt::format("checks[].tiles[]: soak tile {} appears twice", place->logical));
            return soak;
        }
        if (const auto other = at_physical[place->physical]) {
            fields.fail(fmt::format("checks[].tiles[].physical: soak tiles {} and {} are both physical tile {}", *other,
                                    place->logical, place->physical));
            return soak;
        }
        if (!tile_place_agrees(*place, fields, "checks[].tiles[]")) {
            return soak;
        }
        seen[place->logical] = true;
        at_physical[place->physical] = place->logical;
        tile.place = *place;
        const std::uint32_t logical = place->logical;
        tile.first = fields.number(entry, "first", where).value_or(0);
        tile.last = fields.number(entry, "last", where).value_or(0);
        // When by_outcome is missing or null, the counts are read from this empty object.
        const json empty = json::object();
        const json* by = fields.field(entry, "by_outcome", json::value_t::object, where);
        const json& counts = by != nullptr && !by->is_null() ? *by : empty;
        // A tile fails a cycle in one way at most: the counts add up to the
        // cycles in which it failed, at least one and at most the cycles
        // done, so that their sum cannot wrap either.
        std::uint64_t failed = 0;
        for (const std::string_view kind : all_failure_kinds()) {
            const std::string key(kind);
            const std::uint32_t count = fields.number(counts, key.c_str(), "by_outcome.").value_or(0);
            // Each count is at most the cycles examined, so their sum cannot wrap.
            if (count > soak.examined_cycles()) {
                fields.fail(fmt::format("checks[].tiles[]: soak tile {} failed more often than the cycles done", logical));
                return soak;
            }
            failed += count;
            if (count > 0) {
                tile.failed_by.emplace(key, count);
            }
        }
        // Stops if any count failed to read, before the totals are judged.
        if (!fields.error().empty()) {
            return soak;
        }
        // A tile fails a cycle in one way at most, so its counts together cannot exceed the
        // examined cycles.
        if (failed > soak.examined_cycles()) {
            fields.fail(fmt::format("checks[].tiles[].by_outcome: soak tile {} failed in {} cycles in all, more than "
                                    "the {} cycles done",
                                    logical, failed, soak.examined_cycles()));
            return soak;
        }
        // The list holds failing tiles only; a tile with all-zero counts would make class_of
        // answer "clean" and throw off the solid and intermittent counts of the summary.
        if (failed == 0) {
            fields.fail(fmt::format("checks[].tiles[].by_outcome: soak tile {} is listed as failing, but its counts are "
                                    "all 0",
                                    logical));
            return soak;
        }
        soak.tiles.push_back(tile);
    }
    return soak;
}

namespace {

// Adds nothing when the report holds no soak; failed loads appear only when there are any, and
// each failing tile gets one series labelled with its place and class.
void soak_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    const Soak* record = device.checks.find<Soak>();
    if (record == nullptr) {
        return;
    }
    const Soak& soak = *record;
    metrics.add(cycles_family, labels, soak.cycles);
    metrics.add(cut_short_family, labels, soak.cut_short ? 1 : 0);
    if (soak.failed_loads > 0) {
        metrics.add(failed_loads_family, labels, soak.failed_loads);
    }
    // Declared before the loop, so the family is declared even when no tile failed.
    metrics.declare(failures_family);
    for (const SoakTile& tile : soak.tiles) {
        // Each tile gets its own copy of the device's labels, extended with its place and class.
        Labels all = labels;
        all.insert(all.end(), {{"tile", std::to_string(tile.place.logical)},
                               {"physical", std::to_string(tile.place.physical)},
                               {"row", std::to_string(tile.place.row)},
                               {"column", std::to_string(tile.place.column)},
                               {"class", std::string(soak.class_of(tile))}});
        // The value is the number of cycles in which the tile failed.
        metrics.add(failures_family, std::move(all), tile.failed());
    }
}

// The soak's entry among the checks; each format of the report reaches the soak through it, and it
// does nothing for a report with no soak record.
class SoakPart final : public Check {
public:
    std::string_view name() const override { return "soak"; }
    bool chosen(const CheckSettings& settings) const override { return settings.soak(); }
    // Returns false, so this entry is not treated as a check named by the user.
    bool named_by_user() const override { return false; }

    // No result for a report without a soak; a failed load fails the soak just as a failing tile
    // does.
    std::optional<Result> result(const Report& report) const override {
        const Soak* soak = report.checks.find<Soak>();
        if (soak == nullptr) {
            return std::nullopt;
        }
        // A failed cycle stands however the soak ended; a clean soak cut
        // short is no plain success: the cycles asked for did not all run.
        if (soak->failed()) {
            return Result::Failed;
        }
        // A clean soak cut short reports Error, because not every requested cycle ran.
        return soak->cut_short ? Result::Error : Result::Ok;
    }

    std::string human(const Report& report) const override { return soak_human(report); }

    std::optional<json> record_json(const Report& report) const override {
        const Soak* soak = report.checks.find<Soak>();
        return soak != nullptr ? std::optional(soak_json(*soak)) : std::nullopt;
    }
    // The soak is stored even when reading failed, holding what was read before the error.
    void record_from_json(const json& record, JsonFields& fields, Report& report) const override {
        report.checks.put(soak_from_json(record, fields));
    }
    void metrics(const Report& report, const Labels& labels, Metrics& metrics) const override {
        soak_metrics(report, labels, metrics);
    }

    // A soak cut short by the parent keeps its counts and no tiles of a cycle.
    bool places_tiles(const Report& report) const override {
        const Soak* soak = report.checks.find<Soak>();
        // True only when some tile failed.
        return soak != nullptr && !soak->tiles.empty();
    }
    // The heat map in place of every other mark.
    void paint(const Report& report, FloorPlan& plan) const override {
        const Soak* soak = report.checks.find<Soak>();
        if (soak == nullptr) {
            return;
        }
        // Both arrays start as null pointers; a tile whose physical number is not below
        // floor_tiles is left off the plan.
        std::array<const TileReport*, floor_tiles> examined{};
        for (const TileReport& tile : report.tiles) {
            if (tile.physical < floor_tiles) {
                examined[tile.physical] = &tile;
            }
        }
        std::array<const SoakTile*, floor_tiles> failing{};
        for (const SoakTile& tile : soak->tiles) {
            // If two records share a physical place, the later one replaces the earlier.
            if (tile.place.physical < floor_tiles) {
                failing[tile.place.physical] = &tile;
            }
        }
        for (std::size_t k = 0; k < floor_tiles; ++k) {
            // Every cell is overwritten, so marks painted earlier by other checks are replaced.
            plan.cells[k] = &heat_style(heat_of(examined[k], failing[k], soak->examined_cycles()));
        }
        // The legend is replaced by all six heats in order, unused ones included.
        plan.legend.clear();
        for (Heat heat : all_heats) {
            plan.legend.push_back(&heat_style(heat));
        }
        // E.g. "Failed cycles of 8 examined on the floor plan" when any load failed.
        plan.heading = fmt::format("Failed cycles of {}{} on the floor plan", soak->examined_cycles(),
                                   soak->failed_loads > 0 ? " examined" : "");
    }

    void describe(const Report& report, const FloorPlan& plan, std::size_t physical, std::string& title) const override {
        const Soak* soak = report.checks.find<Soak>();
        // Cells painted NotExamined get no soak text, since the soak says nothing about them.
        if (soak == nullptr || plan.cells[physical] == &heat_style(Heat::NotExamined)) {
            return;
        }
        // A linear search by physical number; a tile not found gets the "failed in 0" title.
        const auto failing = std::ranges::find(soak->tiles, physical, [](const SoakTile& t) { return std::size_t{t.place.physical}; });
        title += soak_title(failing != soak->tiles.end() ? &*failing : nullptr, *soak);
    }
};

}  // namespace

const Check& soak_check() {
    // A function-local static: one instance, built on the first call and shared by every later
    // one.
    static const SoakPart part;
    return part;
}

}  // namespace vyx_diag
