// The memory check in a run: each examined tile's outcome from its check
// block, and the check's part in the human summary, the JSON section and
// the metrics.
#include <algorithm>

#include <fmt/format.h>

#include "../json_fields.hpp"
#include "vyx_diag/checks/memory.hpp"
#include "vyx_diag/checks/soak.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_exchange.hpp"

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

// memory_metrics fills this with one sample per outcome in memory_check::all_outcomes, each
// labelled with that outcome's name and holding that outcome's entry of check.counts().
constexpr MetricFamily memory_tiles_family{"vyx_diag_memory_tiles",
                                           "Tiles the memory check was to check, by outcome (clean, faulty, not run)."};
// Carries the same number as the faulty sample of memory_tiles_family, but with only the run's
// labels and no outcome label.
constexpr MetricFamily faulty_tiles_family{"vyx_diag_memory_faulty_tiles",
                                           "Tiles whose memory check found faults."};
// A single sample per run, layout.tested_bytes, because every tile in a check is tested over the
// same layout.
constexpr MetricFamily tested_bytes_family{"vyx_diag_memory_tested_bytes",
                                           "Bytes of tile memory the memory check tested on each tile."};
// memory_metrics declares this family before adding any sample, then adds one sample per faulty
// tile whose value is that tile's failure count.
constexpr MetricFamily tile_failures_family{
    "vyx_diag_memory_tile_failures",
    "Failures the memory check counted on each faulty tile (tile is the logical number; address, bit and class are "
    "those of its first fault)."};

// The 0x prefix counts toward the width of 10, so 26 prints as 0x0000001a; the fixed width keeps
// the fault table's columns aligned.
std::string hex(std::uint32_t value) { return fmt::format("{:#010x}", value); }

// A fault not tied to one bit prints as "-", both in the human table and in the bit label of the
// failures metric.
std::string bit_text(const std::optional<std::uint8_t>& bit) { return bit ? std::to_string(*bit) : std::string("-"); }

// Finds the boot record by binary search on the logical number, so report.tiles must be sorted by
// logical number for lower_bound to find it; returns null when no record has that number.
const TileReport* boot_tile(const Report& report, std::uint16_t logical) {
    const auto it = std::ranges::lower_bound(report.tiles, logical, {}, &TileReport::logical);
    return it != report.tiles.end() && it->logical == logical ? &*it : nullptr;
}

json range_json(const Range& range) { return {{"start", range.start}, {"end", range.end}}; }

// out starts as an array, so an empty vector is written as [] rather than null.
json ranges_json(const std::vector<Range>& ranges) {
    json out = json::array();
    for (const Range& range : ranges) {
        out.push_back(range_json(range));
    }
    return out;
}

// Writes the shape that tile_from_json reads back. A missing bit or cycles value and an empty
// reason are written as JSON null. Each record also carries its element's name, which the reader
// ignores. tested_bytes is not written per tile, because the reader takes it from the check's own
// tested_bytes.
json tile_json(const TileOutcome& tile) {
    json records = json::array();
    for (const Record& record : tile.records) {
        records.push_back({{"address", record.address},
                           {"expected", record.expected},
                           {"read", record.read},
                           {"element", record.element},
                           {"element_name", memory_check::element_name(record.element)}});
    }
    // Starts as an array so a tile without faults still gets "faults": [].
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

// A required member that is an array of at most `limit` entries.
const json* bounded_array(const json& object, const char* name, std::size_t limit, JsonFields& fields,
                          const char* where) {
    const json* array = fields.field(object, name, json::value_t::array, where);
    // A member holding JSON null counts as missing and fails here with a message. A nullptr from
    // fields.field returns without this function adding a message of its own.
    if (array == nullptr || array->is_null()) {
        if (array != nullptr) {
            fields.fail(fmt::format("{}{} is missing or has the wrong type", where, name));
        }
        return nullptr;
    }
    // The size is checked before any entry is read, so callers never walk more than limit entries;
    // for example, a fourth entry in checks fails, because the limit there is 3.
    if (array->size() > limit) {
        fields.fail(fmt::format("{}{}: {} entries, at most {}", where, name, array->size(), limit));
        return nullptr;
    }
    return array;
}

// Each entry's start and end fall back to 0 when missing. The whole list fails when it holds more
// than max_saved_ranges (64) entries.
std::vector<Range> ranges_from_json(const json& record, const char* name, JsonFields& fields) {
    std::vector<Range> ranges;
    const json* array = bounded_array(record, name, max_saved_ranges, fields, "checks[].");
    if (array == nullptr) {
        return ranges;
    }
    for (const json& entry : *array) {
        const std::uint32_t start = fields.number(entry, "start", "checks[].ranges[].").value_or(0);
        const std::uint32_t end = fields.number(entry, "end", "checks[].ranges[].").value_or(0);
        // The check runs only while fields holds no error yet, so a missing start or end, which
        // reads as 0, does not also raise this message; a range 0x2000-0x1000 fails naming both
        // numbers.
        if (fields.error().empty() && start > end) {
            fields.fail(fmt::format("checks[].{}: range {:#x}-{:#x} ends before it starts", name, start, end));
        }
        ranges.push_back({start, end});
    }
    return ranges;
}

// seen is indexed by logical number and shared by every tile of one check, so the same tile listed
// twice is rejected; it must hold k7m0_tile_count entries.
std::optional<TileOutcome> tile_from_json(const json& entry, std::uint32_t tested_bytes, JsonFields& fields,
                                          std::vector<bool>& seen) {
    constexpr const char* where = "checks[].tiles[].";
    TileOutcome tile;
    const std::uint32_t logical = fields.number(entry, "logical", where).value_or(0);
    const std::uint32_t physical = fields.number(entry, "physical", where).value_or(0);
    const std::uint32_t row = fields.number(entry, "row", where).value_or(0);
    const std::uint32_t column = fields.number(entry, "column", where).value_or(0);
    // Stops as soon as any of the four place numbers failed, before they are range checked or
    // marked as seen.
    if (!fields.error().empty()) {
        return std::nullopt;
    }
    // The bounds are checked on the 32-bit values, so the narrowing casts below only see numbers
    // already inside the floor plan, and seen[logical] stays in range.
    if (logical >= vyx_exchange::k7m0_tile_count || physical >= vyx_exchange::k7m0_tile_count ||
        row >= vyx_exchange::k7m0_rows || column >= vyx_exchange::k7m0_columns) {
        fields.fail(fmt::format("checks[].tiles[]: tile {} (physical {}, row {}, column {}) is not on the floor plan",
                                logical, physical, row, column));
        return std::nullopt;
    }
    if (seen[logical]) {
        fields.fail(fmt::format("checks[].tiles[]: tile {} appears twice", logical));
        return std::nullopt;
    }
    // The tile is marked before its outcome is parsed; a tile that fails later is still counted as
    // seen, but the caller stops at the first tile that returns nullopt.
    seen[logical] = true;
    tile.place = {static_cast<std::uint16_t>(logical), static_cast<std::uint16_t>(physical),
                  static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(column)};
    // A missing outcome, or a name the memory check does not know, fails here.
    const auto outcome = memory_check::outcome_from_name(fields.text(entry, "outcome", where).value_or(""));
    if (!outcome) {
        fields.fail("checks[].tiles[].outcome is not one of clean, faulty, not run");
        return std::nullopt;
    }
    tile.outcome = *outcome;
    tile.failures = fields.number(entry, "failures", where).value_or(0);
    // Kept optional, so a null cycles value written by tile_json comes back as an empty value
    // rather than 0.
    tile.cycles = fields.number(entry, "cycles", where);
    // An absent reason becomes empty text, which tile_json writes back as null.
    tile.reason = fields.text(entry, "reason", where).value_or("");
    // Every tile takes the check-level byte count passed in by checks_from_json.
    tile.tested_bytes = tested_bytes;
    // Records are bounded by the number of record slots in the check block.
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
            // A missing bit leaves fault.bit empty; a present bit above 31 is reported as a
            // failure, since a 32-bit word has bits 0 to 31.
            if (const auto bit = fields.number(item, "bit", at)) {
                if (*bit > 31) {
                    fields.fail("checks[].tiles[].faults[].bit is not a bit of a word");
                }
                fault.bit = static_cast<std::uint8_t>(*bit);
            }
            fault.expected = fields.number(item, "expected", at).value_or(0);
            fault.read = fields.number(item, "read", at).value_or(0);
            fault.element = fields.number(item, "element", at).value_or(0);
            // An unknown class name is reported as a failure, and the fault is stored as
            // Unclassified.
            const auto fault_class = memory_check::fault_class_from_name(fields.text(item, "class", at).value_or(""));
            if (!fault_class) {
                fields.fail("checks[].tiles[].faults[].class is not a fault class");
            }
            fault.fault_class = fault_class.value_or(memory_check::FaultClass::Unclassified);
            tile.faults.push_back(fault);
        }
    }
    return tile;
}

}  // namespace

// Does nothing when the report has no memory record. Otherwise it rebuilds check.tiles with one
// outcome per entry of report.tiles, in the same order. Only tiles that stopped Ok and have a
// status are read from the device. Every other tile keeps a default outcome and is given a reason
// drawn from its boot state.
void memory_examine(const memory_check::Layout& layout, vyx_driver::Device& device, Report& report) {
    if (!report.memory) {
        return;
    }
    memory_check::Check& check = *report.memory;
    check.layout = layout;
    // Starts from empty so each call replaces the outcomes of an earlier call instead of adding to
    // them.
    check.tiles.clear();
    check.tiles.reserve(report.tiles.size());
    for (const TileReport& tile : report.tiles) {
        const TilePlace place{tile.logical, tile.physical, tile.row, tile.column};
        // A tile in state Ok that has no status is not read; it falls through to the Ok case of
        // the switch below.
        if (tile.state == TileState::Ok && tile.status) {
            check.tiles.push_back(memory_check::read_outcome(device, layout, place, *tile.status));
            continue;
        }
        // The place and tested_bytes are set just as read_outcome would set them, so these tiles
        // still appear in every output with their position.
        TileOutcome& outcome = check.tiles.emplace_back();
        outcome.place = place;
        outcome.tested_bytes = layout.tested_bytes;
        switch (tile.state) {
        case TileState::Exception:
            outcome.reason = fmt::format("the tile stopped on {}", tile.exception.value_or("another exception"));
            break;
        case TileState::Running: outcome.reason = "the tile did not stop"; break;
        case TileState::Ok:
        case TileState::Unreadable:
            // For example, a tile in state Ok with no status and no error text gets "the tile
            // could not be read: no status".
            outcome.reason = "the tile could not be read: " + tile.error.value_or("no status");
            break;
        }
    }
    // Only a report whose result is still Ok is changed, to Failed, when the memory result is
    // anything else; any other result already set is kept.
    if (report.result == Result::Ok && report.memory_result() != Result::Ok) {
        report.result = Result::Failed;
    }
}

// Returns empty text when there is no memory record or no tile outcome, so the caller can append
// it unconditionally. max_faults caps the fault rows across all tiles together.
std::string memory_human(const Report& report, std::size_t max_faults) {
    if (!report.memory || report.memory->tiles.empty()) {
        return "";
    }
    const memory_check::Check& check = *report.memory;
    // counts[0], [1] and [2] are the clean, faulty and not-run totals, in that order, as the line
    // below prints them.
    const auto counts = check.counts();
    std::string text = fmt::format("memory check of {} tiles: {} clean, {} faulty, {} not run; {} bytes tested per tile\n",
                                   check.tiles.size(), counts[0], counts[1], counts[2], check.layout.tested_bytes);
    std::size_t faults = 0;
    for (const TileOutcome& tile : check.tiles) {
        faults += tile.faults.size();
    }
    // The table header is printed only when at least one tile has a fault.
    if (faults > 0) {
        text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:>3} {:<10} {:<10} {}\n", "logical", "physical", "row",
                            "column", "address", "bit", "expected", "read", "class");
        std::size_t shown = 0;
        for (const TileOutcome& tile : check.tiles) {
            for (const Fault& fault : tile.faults) {
                // The break leaves only this tile's loop; each later tile breaks on its first
                // fault, so no more than max_faults rows are printed in total. For example, a cap
                // of 20 with 25 faults prints 20 rows and then "... and 5 more faults".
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
    // Tiles that booted and still have no outcome; those that did not boot are in the boot check's table.
    for (const TileOutcome& tile : check.tiles) {
        // Looked up per tile, so that only tiles that booted Ok are listed here.
        const TileReport* booted = boot_tile(report, tile.place.logical);
        if (tile.outcome == MemoryOutcome::NotRun && booted != nullptr && booted->state == TileState::Ok) {
            text += fmt::format("tile {} (physical {}, row {}, column {}): memory not checked: {}\n", tile.place.logical,
                                tile.place.physical, tile.place.row, tile.place.column, terminal_safe(tile.reason));
        }
    }
    // The untested ranges are joined with ", ", so two ranges print as "0x0-0xfff,
    // 0x10000-0x10fff".
    std::string untested;
    for (const Range& range : check.layout.untested) {
        untested += fmt::format("{}{:#x}-{:#x}", untested.empty() ? "" : ", ", range.start, range.end);
    }
    if (!untested.empty()) {
        text += fmt::format("not tested (runtime, code, data, reserved, check block): {}\n", untested);
    }
    return text;
}

// Always writes the boot record first, then memory and soak only when the report holds them. That
// gives one to three entries, the bound that checks_from_json allows.
json checks_json(const Report& device) {
    json checks = json::array();
    checks.push_back({{"name", "boot"}, {"result", result_name(device.boot_result())}});
    if (device.memory) {
        const memory_check::Check& check = *device.memory;
        const auto counts = check.counts();
        json tiles = json::array();
        for (const TileOutcome& tile : check.tiles) {
            tiles.push_back(tile_json(tile));
        }
        checks.push_back({{"name", "memory"},
                          {"result", result_name(*device.memory_result())},
                          {"timeout_seconds", check.timeout_seconds},
                          {"tested_bytes", check.layout.tested_bytes},
                          {"tested", ranges_json(check.layout.tested)},
                          {"untested", ranges_json(check.layout.untested)},
                          {"summary",
                           {{"checked", check.tiles.size()}, {"clean", counts[0]}, {"faulty", counts[1]}, {"not_run", counts[2]}}},
                          {"tiles", std::move(tiles)}});
    }
    // The soak record is built by soak.cpp and placed last.
    if (device.soak) {
        checks.push_back(soak_json(*device.soak));
    }
    return checks;
}

// Reads the array that checks_json writes. The boot record is only noted, and its result is not
// read. Soak and memory may each appear once. Any other name, or any of the three appearing a
// second time, fails and stops reading. The records may come in any order.
void checks_from_json(const json& section, JsonFields& fields, Report& device) {
    const json* checks = bounded_array(section, "checks", 3, fields, "");
    if (checks == nullptr) {
        return;
    }
    bool boot = false;
    for (const json& record : *checks) {
        const std::string name = fields.text(record, "name", "checks[].").value_or("");
        // Stops at the first record whose name is missing or is not text.
        if (!fields.error().empty()) {
            return;
        }
        if (name == "boot" && !boot) {
            boot = true;
            continue;
        }
        if (name == "soak" && !device.soak) {
            device.soak = soak_from_json(record, fields);
            continue;
        }
        // Reached by a second boot, a second soak, an unknown name, or a second memory record; all
        // of them fail with the same message.
        if (name != "memory" || device.memory) {
            fields.fail(fmt::format("checks[]: {:?} is not a check, or appears twice", name));
            return;
        }
        // emplace() sets device.memory before its fields are read, so a later failure leaves a
        // memory record that is only partly filled.
        memory_check::Check& check = device.memory.emplace();
        check.timeout_seconds = fields.real(record, "timeout_seconds");
        check.layout.tested_bytes = fields.number(record, "tested_bytes", "checks[].").value_or(0);
        check.layout.tested = ranges_from_json(record, "tested", fields);
        check.layout.untested = ranges_from_json(record, "untested", fields);
        const json* tiles = bounded_array(record, "tiles", vyx_exchange::k7m0_tile_count, fields, "checks[].");
        if (tiles == nullptr) {
            return;
        }
        // A fresh seen set is made for each memory record; duplicate tiles are only looked for
        // within this record.
        std::vector<bool> seen(vyx_exchange::k7m0_tile_count);
        for (const json& entry : *tiles) {
            auto tile = tile_from_json(entry, check.layout.tested_bytes, fields, seen);
            // Returns at the first bad tile; the tiles read before it stay in check.tiles.
            if (!tile) {
                return;
            }
            check.tiles.push_back(std::move(*tile));
        }
    }
    // Reached only when no record stopped the loop early, so a file holding only memory and soak
    // fails here.
    if (!boot) {
        fields.fail("checks: the boot check's record is missing");
    }
}

// Adds nothing when there is no memory record. Every sample carries the run's labels, and the with
// helper appends the extra labels for a sample to a copy of them.
void memory_metrics(const Report& device, const Labels& labels, Metrics& metrics) {
    if (!device.memory) {
        return;
    }
    auto with = [&](Labels more) {
        Labels all = labels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const memory_check::Check& check = *device.memory;
    const auto counts = check.counts();
    // The counts array is indexed by the outcome's enum value, the same order memory_human relies
    // on for counts[0] to counts[2].
    for (MemoryOutcome outcome : memory_check::all_outcomes) {
        metrics.add(memory_tiles_family, with({{"outcome", std::string(memory_check::outcome_name(outcome))}}),
                    counts[static_cast<std::size_t>(outcome)]);
    }
    metrics.add(faulty_tiles_family, labels, counts[static_cast<std::size_t>(MemoryOutcome::Faulty)]);
    metrics.add(tested_bytes_family, labels, check.layout.tested_bytes);
    metrics.declare(tile_failures_family);
    for (const TileOutcome& tile : check.tiles) {
        if (tile.outcome != MemoryOutcome::Faulty) {
            continue;
        }
        Labels more{{"tile", std::to_string(tile.place.logical)},
                    {"physical", std::to_string(tile.place.physical)},
                    {"row", std::to_string(tile.place.row)},
                    {"column", std::to_string(tile.place.column)}};
        // A faulty tile can have an empty faults list, for example when it was read from a saved
        // report; its address, bit and class labels are then "-".
        const Fault* first = tile.faults.empty() ? nullptr : &tile.faults.front();
        // The label is not padded, so 0x1a here appears in the human table as 0x0000001a.
        more.emplace_back("address", first != nullptr ? fmt::format("{:#x}", first->address) : "-");
        more.emplace_back("bit", first != nullptr ? bit_text(first->bit) : "-");
        more.emplace_back("class", first != nullptr ? std::string(memory_check::fault_class_name(first->fault_class)) : "-");
        metrics.add(tile_failures_family, with(std::move(more)), tile.failures);
    }
}

}  // namespace vyx_diag
