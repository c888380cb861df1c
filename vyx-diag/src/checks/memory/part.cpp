// The memory check in a run: its package, each examined tile's outcome
// from its check block, and the check's part in the human summary, the
// JSON section, the metrics and the floor plan.
#include <algorithm>

#include <fmt/format.h>

#include "checks/memory/memory.hpp"
#include "json_fields.hpp"
#include "vyx_diag/text.hpp"
#include "vyx_elf.hpp"
#include "vyx_exchange.hpp"
#include "vyx_probe/probe.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;
using memory_check::Fault;
using MemoryOutcome = memory_check::Outcome;
using memory_check::Range;
using memory_check::Record;
using memory_check::TileOutcome;

// Bounds of a saved report's memory record, far above what a run writes.
constexpr std::size_t max_saved_ranges = 64;

constexpr MetricFamily memory_tiles_family{"vyx_diag_memory_tiles",
                                           "Tiles the memory check was to check, by outcome (clean, faulty, not run)."};
constexpr MetricFamily faulty_tiles_family{"vyx_diag_memory_faulty_tiles",
                                           "Tiles whose memory check found faults."};
constexpr MetricFamily tested_bytes_family{"vyx_diag_memory_tested_bytes",
                                           "Bytes of tile memory the memory check tested on each tile."};
constexpr MetricFamily tile_failures_family{
    "vyx_diag_memory_tile_failures",
    "Failures the memory check counted on each faulty tile (tile is the logical number; address, bit and class are "
    "those of its first fault)."};

// Formats a value as hexadecimal, zero-padded to ten characters including the 0x prefix, so 0x1f
// becomes 0x0000001f; this keeps the address, expected and read columns of the fault table lined
// up.
std::string hex(std::uint32_t value) { return fmt::format("{:#010x}", value); }

// A fault with no bit is at fault as a whole word, and it prints as "-". The same text appears in
// the human table, in the metric's bit label and in the floor plan's tile title.
std::string bit_text(const std::optional<std::uint8_t>& bit) { return bit ? std::to_string(*bit) : std::string("-"); }

// Binary search on the logical number, so report.tiles must be in ascending logical order or a
// present tile can be missed. Gives nullptr when no tile has that number. The pointer is valid
// only while report.tiles is not resized.
const TileReport* boot_tile(const Report& report, std::uint16_t logical) {
    const auto it = std::ranges::lower_bound(report.tiles, logical, {}, &TileReport::logical);
    return it != report.tiles.end() && it->logical == logical ? &*it : nullptr;
}

json range_json(const Range& range) { return {{"start", range.start}, {"end", range.end}}; }

// An empty list is written as an empty JSON array, not as null.
json ranges_json(const std::vector<Range>& ranges) {
    json out = json::array();
    for (const Range& range : ranges) {
        out.push_back(range_json(range));
    }
    return out;
}

// The field names here must match those tile_from_json reads back. element_name is written only
// for readers and is not read back. tested_bytes is not written per tile; on reading, every tile
// takes the section's value. A missing bit or cycles count is written as null, and so is an empty
// reason.
json tile_json(const TileOutcome& tile) {
    json records = json::array();
    for (const Record& record : tile.records) {
        records.push_back({{"address", record.address},
                           {"expected", record.expected},
                           {"read", record.read},
                           {"element", record.element},
                           {"element_name", memory_check::element_name(record.element)}});
    }
    json faults = json::array();
    for (const Fault& fault : tile.faults) {
        faults.push_back({{"address", fault.address},
                          {"bit", fault.bit ? json(*fault.bit) : json(nullptr)},
                          {"expected", fault.expected},
                          {"read", fault.read},
                          {"element", fault.element},
                          {"class", memory_check::fault_class_name(fault.fault_class)}});
    }
    return {{"logical", tile.place.logical},
            {"physical", tile.place.physical},
            {"row", tile.place.row},
            {"column", tile.place.column},
            {"outcome", memory_check::outcome_name(tile.outcome)},
            {"failures", tile.failures},
            {"cycles", tile.cycles ? json(*tile.cycles) : json(nullptr)},
            {"reason", tile.reason.empty() ? json(nullptr) : text_json(tile.reason)},
            {"records", std::move(records)},
            {"faults", std::move(faults)}};
}

// Reads at most max_saved_ranges ranges. When bounded_array gives no array, the result is an empty
// list. A missing start or end counts as 0. An empty range (start equal to end) is accepted.
std::vector<Range> ranges_from_json(const json& record, const char* name, JsonFields& fields) {
    std::vector<Range> ranges;
    const json* array = bounded_array(record, name, max_saved_ranges, fields, "checks[].");
    if (array == nullptr) {
        return ranges;
    }
    for (const json& entry : *array) {
        const std::uint32_t start = fields.number(entry, "start", "checks[].ranges[].").value_or(0);
        const std::uint32_t end = fields.number(entry, "end", "checks[].ranges[].").value_or(0);
        // The order check runs only when no error is recorded yet, so the first error's message is
        // kept. A bad range, such as start 0x100 and end 0x80, is still pushed; the error in
        // fields is what the caller sees.
        if (fields.error().empty() && start > end) {
            fields.fail(fmt::format("checks[].{}: range {:#x}-{:#x} ends before it starts", name, start, end));
        }
        ranges.push_back({start, end});
    }
    return ranges;
}

// seen is indexed by logical number and marks each tile already read in this section. It must be
// large enough for any logical number that read_tile_place accepts. tested_bytes comes from the
// section, because the per-tile JSON does not carry it.
std::optional<TileOutcome> tile_from_json(const json& entry, std::uint32_t tested_bytes, JsonFields& fields,
                                          std::vector<bool>& seen) {
    constexpr const char* where = "checks[].tiles[].";
    TileOutcome tile;
    const std::optional<TilePlace> place = read_tile_place(entry, fields, "checks[].tiles[]");
    if (!place) {
        return std::nullopt;
    }
    // A second entry with the same logical number is an error, so every logical number appears at
    // most once in check.tiles.
    if (seen[place->logical]) {
        fields.fail(fmt::format("checks[].tiles[]: tile {} appears twice", place->logical));
        return std::nullopt;
    }
    seen[place->logical] = true;
    tile.place = *place;
    // A missing outcome is looked up as an empty name.
    const auto outcome = memory_check::outcome_from_name(fields.text(entry, "outcome", where).value_or(""));
    if (!outcome) {
        fields.fail("checks[].tiles[].outcome is not one of clean, faulty, not run");
        return std::nullopt;
    }
    tile.outcome = *outcome;
    // A missing failures count reads as 0. cycles stays empty when it is absent.
    tile.failures = fields.number(entry, "failures", where).value_or(0);
    tile.cycles = fields.number(entry, "cycles", where);
    tile.reason = fields.text(entry, "reason", where).value_or("");
    tile.tested_bytes = tested_bytes;
    // Reads no more records than MEMCHECK_RECORD_SLOTS. When the array is absent, the tile keeps
    // an empty list.
    if (const json* records = bounded_array(entry, "records", memory_check::MEMCHECK_RECORD_SLOTS, fields, where)) {
        for (const json& record : *records) {
            constexpr const char* at = "checks[].tiles[].records[].";
            tile.records.push_back({fields.number(record, "address", at).value_or(0),
                                    fields.number(record, "expected", at).value_or(0),
                                    fields.number(record, "read", at).value_or(0),
                                    fields.number(record, "element", at).value_or(0)});
        }
    }
    // A fault per wrong bit: at most every bit of every record.
    if (const json* faults = bounded_array(entry, "faults", memory_check::MEMCHECK_RECORD_SLOTS * 32, fields, where)) {
        for (const json& item : *faults) {
            constexpr const char* at = "checks[].tiles[].faults[].";
            Fault fault;
            fault.address = fields.number(item, "address", at).value_or(0);
            if (const auto bit = fields.number(item, "bit", at)) {
                // A bit above 31 records an error in fields, and reading goes on.
                if (*bit > 31) {
                    fields.fail("checks[].tiles[].faults[].bit is not a bit of a word");
                }
                fault.bit = static_cast<std::uint8_t>(*bit);
            }
            fault.expected = fields.number(item, "expected", at).value_or(0);
            fault.read = fields.number(item, "read", at).value_or(0);
            fault.element = fields.number(item, "element", at).value_or(0);
            const auto fault_class = memory_check::fault_class_from_name(fields.text(item, "class", at).value_or(""));
            // An unknown class name records an error, and the fault keeps Unclassified.
            if (!fault_class) {
                fields.fail("checks[].tiles[].faults[].class is not a fault class");
            }
            fault.fault_class = fault_class.value_or(memory_check::FaultClass::Unclassified);
            tile.faults.push_back(fault);
        }
    }
    // Clean is a finished check that recorded no failure.
    if (fields.error().empty() && tile.outcome == MemoryOutcome::Clean &&
        (tile.failures > 0 || !tile.records.empty() || !tile.faults.empty())) {
        auto some = [](std::size_t n, std::string_view what) { return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"); };
        fields.fail(fmt::format("checks[].tiles[].failures: memory tile {} is clean with {}, {} and {}",
                                tile.place.logical, some(tile.failures, "failure"), some(tile.records.size(), "record"),
                                some(tile.faults.size(), "fault")));
        return std::nullopt;
    }
    return tile;
}

// Returns an empty string when there is no record or no tiles, so the human summary has no memory
// section. counts[0], [1] and [2] are the clean, faulty and not-run tallies, in the order of
// all_outcomes.
std::string memory_human(const Report& report, std::size_t max_faults = 20) {
    const memory_check::Check* record = report.checks.find<memory_check::Check>();
    if (record == nullptr || record->tiles.empty()) {
        return "";
    }
    const memory_check::Check& check = *record;
    const auto counts = check.counts();
    std::string text = fmt::format("memory check of {} tiles: {} clean, {} faulty, {} not run; {} bytes tested per tile\n",
                                   check.tiles.size(), counts[0], counts[1], counts[2], check.layout.tested_bytes);
    // All faults are counted first. That way the header is printed only when some tile has a
    // fault, and the overflow line can say how many faults were left out.
    std::size_t faults = 0;
    for (const TileOutcome& tile : check.tiles) {
        faults += tile.faults.size();
    }
    if (faults > 0) {
        text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:>3} {:<10} {:<10} {}\n", "logical", "physical", "row",
                            "column", "address", "bit", "expected", "read", "class");
        std::size_t shown = 0;
        for (const TileOutcome& tile : check.tiles) {
            for (const Fault& fault : tile.faults) {
                // The break leaves only the inner loop. Every later tile then breaks on its first
                // fault, so at most max_faults rows are printed. With 25 faults and the default of
                // 20, there are 20 rows and then "... and 5 more faults".
                if (shown == max_faults) {
                    break;
                }
                ++shown;
                text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:>3} {:<10} {:<10} {}\n", tile.place.logical,
                                    tile.place.physical, tile.place.row, tile.place.column, hex(fault.address),
                                    bit_text(fault.bit), hex(fault.expected), hex(fault.read),
                                    memory_check::fault_class_name(fault.fault_class));
            }
        }
        if (shown < faults) {
            const std::size_t more = faults - shown;
            text += fmt::format("... and {} more fault{}\n", more, more == 1 ? "" : "s");
        }
    }
    // The faults come from the records alone: a tile with more failures
    // than records has more faulty cells than it shows.
    for (const TileOutcome& tile : check.tiles) {
        // For example, a faulty tile with 40 failures and 16 records prints "failed 40 reads; its
        // check block records the first 16: 24 more failures not shown".
        if (tile.outcome == MemoryOutcome::Faulty && tile.failures > tile.records.size()) {
            const std::size_t more = tile.failures - tile.records.size();
            text += fmt::format("... tile {} (physical {}, row {}, column {}) failed {} reads; its check block records "
                                "the first {}: {} more failure{} not shown\n",
                                tile.place.logical, tile.place.physical, tile.place.row, tile.place.column,
                                tile.failures, tile.records.size(), more, more == 1 ? "" : "s");
        }
    }
    // Faulty tiles whose block could not be believed, and tiles that booted
    // and still have no outcome; those that did not boot are in the boot
    // check's table.
    for (const TileOutcome& tile : check.tiles) {
        const TileReport* booted = boot_tile(report, tile.place.logical);
        // A faulty tile with a reason is one whose block was set aside. terminal_safe filters the
        // reason before it is printed, because the reason may come from a loaded report.
        if (tile.outcome == MemoryOutcome::Faulty && !tile.reason.empty()) {
            text += fmt::format("tile {} (physical {}, row {}, column {}): memory faulty: {}\n", tile.place.logical,
                                tile.place.physical, tile.place.row, tile.place.column, terminal_safe(tile.reason));
        }
        // A tile that was not run is listed only when the boot check found it Ok. Missing and
        // failed boots are left to the boot check's table.
        if (tile.outcome == MemoryOutcome::NotRun && booted != nullptr && booted->state == TileState::Ok) {
            text += fmt::format("tile {} (physical {}, row {}, column {}): memory not checked: {}\n", tile.place.logical,
                                tile.place.physical, tile.place.row, tile.place.column, terminal_safe(tile.reason));
        }
    }
    // Joins the untested ranges as start-end in hex, separated by ", ". The line is printed only
    // when there is at least one range.
    std::string untested;
    for (const Range& range : check.layout.untested) {
        untested += fmt::format("{}{:#x}-{:#x}", untested.empty() ? "" : ", ", range.start, range.end);
    }
    if (!untested.empty()) {
        text += fmt::format("not tested (runtime, code, data, reserved, check block): {}\n", untested);
    }
    return text;
}

// The floor plan style for a faulty tile: cell letter M, a terminal colour code, an HTML colour
// and the legend label.
constexpr CellStyle memory_fault_style{'M', "1;38;5;214", "#e69f00", "memory fault", ""};  // orange

// The record's outcome of the tile at each physical place.
std::array<const TileOutcome*, floor_tiles> memory_cells(const memory_check::Check& check) {
    // Indexed by physical place. A tile whose physical number is floor_tiles or more has no cell.
    // If two tiles share a physical number, the later one wins. The pointers refer into
    // check.tiles and must not outlive it.
    std::array<const TileOutcome*, floor_tiles> cells{};
    for (const TileOutcome& tile : check.tiles) {
        if (tile.place.physical < floor_tiles) {
            cells[tile.place.physical] = &tile;
        }
    }
    return cells;
}

// Binary search, so it relies on check.tiles being in ascending logical order. examine keeps that
// order only if report.tiles is already sorted by logical number. Gives nullptr when no outcome
// exists for the tile.
const TileOutcome* outcome_at(const memory_check::Check& check, std::uint16_t logical) {
    const auto it = std::ranges::lower_bound(check.tiles, logical, {}, [](const TileOutcome& t) { return t.place.logical; });
    return it != check.tiles.end() && it->place.logical == logical ? &*it : nullptr;
}

// Ok when every checked tile is clean, the section's when it checked no tile.
Result record_result(const memory_check::Check& check, const Report& report) {
    // With no tiles checked, the check takes the section's own result. Otherwise a single faulty
    // or not-run tile makes it Failed.
    if (check.tiles.empty()) {
        return report.result;
    }
    const bool clean = std::ranges::all_of(check.tiles, [](const TileOutcome& t) { return t.outcome == MemoryOutcome::Clean; });
    return clean ? Result::Ok : Result::Failed;
}

// Adds nothing when the report has no memory record. with() copies the base labels and appends the
// extra ones, so every sample carries the device labels.
void memory_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    const memory_check::Check* record = device.checks.find<memory_check::Check>();
    if (record == nullptr) {
        return;
    }
    auto with = [&](Labels more) {
        Labels all = labels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const memory_check::Check& check = *record;
    const auto counts = check.counts();
    // counts is indexed by the enum's value. This relies on each Outcome's value being its
    // position in all_outcomes (Clean 0, Faulty 1, NotRun 2).
    for (MemoryOutcome outcome : memory_check::all_outcomes) {
        metrics.add(memory_tiles_family, with({{"outcome", std::string(memory_check::outcome_name(outcome))}}),
                    counts[static_cast<std::size_t>(outcome)]);
    }
    metrics.add(faulty_tiles_family, labels, counts[static_cast<std::size_t>(MemoryOutcome::Faulty)]);
    metrics.add(tested_bytes_family, labels, check.layout.tested_bytes);
    // The family is declared before the loop, so it is declared even when no tile is faulty.
    metrics.declare(tile_failures_family);
    for (const TileOutcome& tile : check.tiles) {
        if (tile.outcome != MemoryOutcome::Faulty) {
            continue;
        }
        Labels more{{"tile", std::to_string(tile.place.logical)},
                    {"physical", std::to_string(tile.place.physical)},
                    {"row", std::to_string(tile.place.row)},
                    {"column", std::to_string(tile.place.column)}};
        // A faulty tile can have failures but no faults, for example when its block was set aside.
        // Its address, bit and class labels are then "-".
        const Fault* first = tile.faults.empty() ? nullptr : &tile.faults.front();
        more.emplace_back("address", first != nullptr ? fmt::format("{:#x}", first->address) : "-");
        more.emplace_back("bit", first != nullptr ? bit_text(first->bit) : "-");
        more.emplace_back("class", first != nullptr ? std::string(memory_check::fault_class_name(first->fault_class)) : "-");
        metrics.add(tile_failures_family, with(std::move(more)), tile.failures);
    }
}

class Memory final : public vyx_diag::Check {
public:
    std::string_view name() const override { return "memory"; }
    double timeout_seconds() const override { return memory_check::timeout_seconds; }
    // The check writes nearly every word of tile memory (0.56 MB a tile
    // measured); at most all of it, with the model's tables of its pages
    // and the decoded code.
    std::uint64_t model_bytes_per_tile() const override { return vyx_hw::TILE_MEMORY_SIZE + 32 * 1024; }
    std::string_view description() const override {
        return "every tile tests its free memory, March C- and an address pass; the boot check runs with it";
    }

    // Puts the record in the report with the run's timeout. build and examine expect it to exist,
    // but build also creates it if it is missing.
    void start(const CheckSettings& settings, Report& report) const override {
        report.checks.put<memory_check::Check>().timeout_seconds = settings.timeout_seconds;
    }

    // The chosen tiles run the memory check, and stop on its traps.
    std::optional<std::expected<vyx_package::Application, vyx_support::AnyError>> build(
        const CheckSettings& settings, Report& report) const override {
        // If the package fails to build, its error goes back to the caller and no layout is
        // stored.
        const std::vector<std::uint16_t> tiles = settings.chosen_tiles();
        auto package = memory_check::build_package(vyx_elf::Toolchain::from_sdk(settings.sdk), vyx_probe::runtime_source,
                                                   tiles);
        if (!package) {
            return std::unexpected(std::move(package.error()));
        }
        memory_check::Check* record = report.checks.find<memory_check::Check>();
        (record != nullptr ? *record : report.checks.put<memory_check::Check>()).layout = package->layout;
        return std::move(package->application);
    }

    // Its tiles end on TEXCPT_MEMERR when it found a fault.
    bool ends_by_design(std::uint32_t status) const override {
        // A tile that stops with MemoryError counts as a planned end rather than a crash. examine
        // then decides whether that stop was really the check's own.
        return vyx_driver::TileException::from_status(status) == vyx_driver::TileException::MemoryError;
    }

    // The memory outcome of every tile the boot check examined, read from
    // the tiles that stopped on one of the check's traps; the others did
    // not run it.
    void examine(const Examination& examination, Report& report) const override {
        // Without a record from start or build there is nothing to examine. The tile list is
        // cleared first, so a repeated examine replaces the outcomes instead of adding to them.
        // Tiles are appended in report.tiles order.
        memory_check::Check* record = report.checks.find<memory_check::Check>();
        if (record == nullptr) {
            return;
        }
        examination.progress.show("reading the memory check blocks");
        memory_check::Check& check = *record;
        const memory_check::Layout& layout = check.layout;
        check.tiles.clear();
        check.tiles.reserve(report.tiles.size());
        for (TileReport& tile : report.tiles) {
            const TilePlace place{tile.logical, tile.physical, tile.row, tile.column};
            // Only tiles the boot check found Ok and with a status are read from the device. Every
            // other tile gets a not-run outcome with a reason.
            if (tile.state == TileState::Ok && tile.status) {
                check.tiles.push_back(memory_check::read_outcome(examination.device, layout, place, *tile.status));
                // A TEXCPT_MEMERR stop the check did not make is no end by
                // design: the boot check's table shows it as the exception
                // it is, as a run of the boot check alone would.
                if (check.tiles.back().reason == memory_check::memory_error_without_failure) {
                    // This changes the tile's state in the shared report, so later readers of
                    // report.tiles, such as the boot table and the floor plan, treat the tile as
                    // an exception.
                    tile.state = TileState::Exception;
                }
                continue;
            }
            TileOutcome& outcome = check.tiles.emplace_back();
            outcome.place = place;
            outcome.tested_bytes = layout.tested_bytes;
            switch (tile.state) {
            case TileState::Exception:
                outcome.reason = fmt::format("the tile stopped on {}", tile.exception.value_or("another exception"));
                break;
            case TileState::Running: outcome.reason = "the tile did not stop"; break;
            // Ok can only get here without a status, because Ok tiles with a status have already
            // continued. So "no status" is the reason shown when tile.error is empty.
            case TileState::Ok:
            case TileState::Unreadable:
                outcome.reason = "the tile could not be read: " + tile.error.value_or("no status");
                break;
            }
        }
    }

    // With no memory record, the check gives no result at all, rather than Ok.
    std::optional<Result> result(const Report& report) const override {
        const memory_check::Check* check = report.checks.find<memory_check::Check>();
        return check != nullptr ? std::optional(record_result(*check, report)) : std::nullopt;
    }

    std::string human(const Report& report) const override { return memory_human(report); }

    // The summary's checked count is every tile in the record, including not-run tiles. The result
    // is computed with record_result, so it is Ok, Failed or the section's own result.
    std::optional<json> record_json(const Report& report) const override {
        const memory_check::Check* record = report.checks.find<memory_check::Check>();
        if (record == nullptr) {
            return std::nullopt;
        }
        const memory_check::Check& check = *record;
        const auto counts = check.counts();
        json tiles = json::array();
        for (const TileOutcome& tile : check.tiles) {
            tiles.push_back(tile_json(tile));
        }
        return json{{"name", name()},
                    {"result", result_name(record_result(check, report))},
                    {"timeout_seconds", check.timeout_seconds},
                    {"tested_bytes", check.layout.tested_bytes},
                    {"tested", ranges_json(check.layout.tested)},
                    {"untested", ranges_json(check.layout.untested)},
                    {"summary",
                     {{"checked", check.tiles.size()}, {"clean", counts[0]}, {"faulty", counts[1]}, {"not_run", counts[2]}}},
                    {"tiles", std::move(tiles)}};
    }

    // Puts a fresh record before reading anything, so the report has a memory record even when
    // later fields fail. Ranges and tested_bytes are read before tiles, because every tile takes
    // tested_bytes from the section.
    void record_from_json(const json& record, JsonFields& fields, Report& report) const override {
        memory_check::Check& check = report.checks.put<memory_check::Check>();
        check.timeout_seconds = fields.real(record, "timeout_seconds");
        check.layout.tested_bytes = fields.number(record, "tested_bytes", "checks[].").value_or(0);
        check.layout.tested = ranges_from_json(record, "tested", fields);
        check.layout.untested = ranges_from_json(record, "untested", fields);
        const json* tiles = bounded_array(record, "tiles", vyx_exchange::k7m0_tile_count, fields, "checks[].");
        if (tiles == nullptr) {
            return;
        }
        // The check reads the tiles the boot check examined, each in its
        // place: the section's tiles, read before the list of checks.
        std::vector<bool> seen(vyx_exchange::k7m0_tile_count);
        for (const json& entry : *tiles) {
            auto tile = tile_from_json(entry, check.layout.tested_bytes, fields, seen);
            // The first bad tile ends reading. Tiles already accepted stay in check.tiles, and the
            // error is left in fields.
            if (!tile) {
                return;
            }
            // Each memory tile must match a boot tile in logical number, physical number, row and
            // column. This needs report.tiles to be loaded and sorted before the checks are read.
            const TileReport* boot = boot_tile(report, tile->place.logical);
            if (boot == nullptr || boot->physical != tile->place.physical || boot->row != tile->place.row ||
                boot->column != tile->place.column) {
                fields.fail(fmt::format("checks[].tiles[]: memory tile {} (physical {}) is not one of the section's "
                                        "tiles",
                                        tile->place.logical, tile->place.physical));
                return;
            }
            check.tiles.push_back(std::move(*tile));
        }
    }

    void metrics(const Report& report, const Labels& labels, Metrics& metrics) const override {
        memory_metrics(report, labels, metrics);
    }

    // A tile that booted and whose memory is faulty, or could not be checked.
    void paint(const Report& report, FloorPlan& plan) const override {
        const memory_check::Check* check = report.checks.find<memory_check::Check>();
        if (check == nullptr) {
            return;
        }
        const auto cells = memory_cells(*check);
        for (const TileReport& tile : report.tiles) {
            const TileOutcome* memory = tile.physical < floor_tiles ? cells[tile.physical] : nullptr;
            if (tile.state == TileState::Ok && memory != nullptr && memory->outcome != MemoryOutcome::Clean) {
                plan.cells[tile.physical] =
                    memory->outcome == MemoryOutcome::Faulty ? &memory_fault_style : &unreadable_style;
            }
        }
        // Beside the good tiles, the legend's first entry.
        plan.legend.insert(plan.legend.begin() + (plan.legend.empty() ? 0 : 1), &memory_fault_style);
    }

    // Adds lines to the tile's title, and leaves it alone when there is no record, no boot tile at
    // that physical place or no memory outcome. For example, a faulty tile with 3 failures gets
    // "memory: faulty, 3 failures" and then one line per fault.
    void describe(const Report& report, const FloorPlan& /*plan*/, std::size_t physical,
                  std::string& title) const override {
        const memory_check::Check* check = report.checks.find<memory_check::Check>();
        const auto booted = std::ranges::find(report.tiles, physical, &TileReport::physical);
        if (check == nullptr || booted == report.tiles.end()) {
            return;
        }
        const TileOutcome* memory = memory_cells(*check)[physical];
        if (memory == nullptr) {
            return;
        }
        title += fmt::format("\nmemory: {}", memory_check::outcome_name(memory->outcome));
        if (!memory->reason.empty()) {
            title += ": " + memory->reason;
        } else if (memory->outcome == MemoryOutcome::Faulty) {
            title += fmt::format(", {} failure{}", memory->failures, memory->failures == 1 ? "" : "s");
        }
        for (const Fault& fault : memory->faults) {
            title += fmt::format("\n{:#x} bit {}: {}, expected {:#010x}, read {:#010x}", fault.address, bit_text(fault.bit),
                                 memory_check::fault_class_name(fault.fault_class), fault.expected, fault.read);
        }
    }

    // The summary line from memory_human without its newline. Unlike memory_human, it is still
    // given when the record holds no tiles.
    std::optional<std::string> caption(const Report& report) const override {
        const memory_check::Check* check = report.checks.find<memory_check::Check>();
        if (check == nullptr) {
            return std::nullopt;
        }
        const auto counts = check->counts();
        return fmt::format("memory check of {} tiles: {} clean, {} faulty, {} not run; {} bytes tested per tile",
                           check->tiles.size(), counts[0], counts[1], counts[2], check->layout.tested_bytes);
    }

    // These two kinds are the only values failure_of returns.
    std::vector<std::string_view> failure_kinds() const override { return {"memory_faulty", "memory_not_run"}; }
    // A tile that booted and whose memory is faulty or was not checked.
    std::optional<std::string_view> failure_of(const Report& report, const TileReport& tile) const override {
        // Clean tiles and tiles without a memory outcome have no failure. Every other outcome is
        // either faulty or not run.
        const memory_check::Check* check = report.checks.find<memory_check::Check>();
        const TileOutcome* memory = check != nullptr ? outcome_at(*check, tile.logical) : nullptr;
        if (memory == nullptr || memory->outcome == MemoryOutcome::Clean) {
            return std::nullopt;
        }
        return memory->outcome == MemoryOutcome::Faulty ? "memory_faulty" : "memory_not_run";
    }
};

}  // namespace

namespace memory_check {

// A function-local static, built once on first use. Every call returns the same object.
const vyx_diag::Check& check() {
    static const Memory part;
    return part;
}

}  // namespace memory_check

}  // namespace vyx_diag
