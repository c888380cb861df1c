// Tile faults and the fault text of VYX_SIM_FAULTS. A stop on another
// exception only rewrites the exception field of the status word at the stop
// the tile really made; a corrupted word is flipped in tile memory before the
// tile runs, so the tile executes whatever the flipped word decodes to and
// stops where the interpreter says it would. A fault written with `@P`
// happens at the loads whose draw for it falls below P; each draw is a hash
// of the seed, the device, the load's number, the tile and the entry's place
// in the list, so a load's faults depend on nothing else that happened.
#include "vyx_device_model/tile_faults.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_support/numbers.hpp"

namespace device_model {

namespace {


// "TEXCPT_PBRK1", "PBRK1" (any case) -> 3.
std::optional<std::uint32_t> parse_exception(std::string_view name) {
    // Only ASCII letters are uppercased, so "pbrk1" and "PBRK1" compare the same.
    std::string upper;
    for (char c : name) {
        upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    // Searches the sixteen table names in order and returns the first index whose name equals the
    // text alone or with TEXCPT_ put before it.
    for (std::uint32_t value = 0; value < 16; ++value) {
        const std::string_view known = vyx_hw::TILE_EXCEPTION_NAMES[value];
        if (upper == known || "TEXCPT_" + upper == known) {
            return value;
        }
    }
    return std::nullopt;
}

using Problem = std::optional<std::string>;

// Parses with parse_u32 and reports the text quoted; out is left untouched on failure.
Problem number(std::string_view text, std::uint32_t& out) {
    const auto parsed = vyx_support::parse_u32(text);
    if (!parsed) {
        return fmt::format("{:?} is not a number", std::string(text));
    }
    out = *parsed;
    return std::nullopt;
}

// "ADDR" of a fault entry: an aligned word of tile memory.
Problem word_address(std::string_view text, std::uint32_t& address) {
    if (auto bad = number(text, address)) {
        return "address " + *bad;
    }
    // Rejects addresses that are not a multiple of 4 and words reaching outside tile memory.
    if (address % 4 != 0 || !TileMemory::contains(address, 4)) {
        return fmt::format("address {:#x} is not an aligned word of tile memory", address);
    }
    return std::nullopt;
}

Problem bit_number(std::string_view text, std::uint32_t& mask) {
    std::uint32_t bit = 0;
    if (auto bad = number(text, bit)) {
        return "bit " + *bad;
    }
    // Bits past 31 are refused because 1u << 32 is undefined; bit 5 gives mask 0x20.
    if (bit > 31) {
        return fmt::format("bit {} is not 0 to 31", bit);
    }
    mask = 1u << bit;
    return std::nullopt;
}

// The '/'-separated fields of a cell fault's value; exactly `count` of them.
std::optional<std::vector<std::string_view>> fields(std::string_view value, std::size_t count) {
    // Splits at every '/', keeping empty fields, so "0x100//3" gives three fields with an empty
    // middle one that then fails as a number, and a trailing '/' adds an empty last field.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = value.find('/', start);
        out.push_back(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (out.size() != count) {
        return std::nullopt;
    }
    return out;
}

// `stuck=`, `no-rise=`, `no-fall=`, `couple=`, `alias=` with their value;
// nullopt when `kind` is none of them.
std::optional<Problem> apply_cell_fault(std::uint32_t tile, std::string_view kind, std::string_view value,
                                        Faults& faults) {
    struct Syntax {
        std::string_view kind;
        CellFault::Kind cell;
        std::string_view form;
    };
    static constexpr std::array<Syntax, 5> syntaxes{{
        {"stuck", CellFault::Kind::Stuck, "ADDR/BIT/VALUE"},
        {"no-rise", CellFault::Kind::NoRise, "ADDR/BIT"},
        {"no-fall", CellFault::Kind::NoFall, "ADDR/BIT"},
        {"couple", CellFault::Kind::Coupling, "ADDR/ADDR2/BIT"},
        {"alias", CellFault::Kind::Alias, "ADDR/ADDR2"},
    }};
    // An unknown kind returns nullopt so apply_tile_fault can go on to its remaining kinds.
    const auto syntax = std::ranges::find(syntaxes, kind, &Syntax::kind);
    if (syntax == syntaxes.end()) {
        return std::nullopt;
    }
    // The field count comes from the form: "ADDR/BIT/VALUE" has two slashes, so three fields.
    const std::size_t count = static_cast<std::size_t>(std::ranges::count(syntax->form, '/')) + 1;
    const auto parts = fields(value, count);
    if (!parts) {
        return fmt::format("expected {}={}", syntax->kind, syntax->form);
    }
    CellFault fault{.kind = syntax->cell, .address = 0};
    if (auto bad = word_address((*parts)[0], fault.address)) {
        return bad;
    }
    switch (syntax->cell) {
    case CellFault::Kind::Stuck: {
        if (auto bad = bit_number((*parts)[1], fault.mask)) {
            return bad;
        }
        std::uint32_t held = 0;
        if (auto bad = number((*parts)[2], held)) {
            return "value " + *bad;
        }
        if (held > 1) {
            return fmt::format("value {} is not 0 or 1", held);
        }
        // The held value is stored already masked: bit 5 held at 1 gives mask 0x20 and value 0x20,
        // ready for (word & ~mask) | value.
        fault.value = held == 1 ? fault.mask : 0;
        break;
    }
    case CellFault::Kind::NoRise:
    case CellFault::Kind::NoFall:
        if (auto bad = bit_number((*parts)[1], fault.mask)) {
            return bad;
        }
        break;
    case CellFault::Kind::Coupling:
    case CellFault::Kind::Alias:
        if (auto bad = word_address((*parts)[1], fault.other)) {
            return bad;
        }
        // Coupling and alias need two different words.
        if (fault.other == fault.address) {
            return fmt::format("address {:#x} named twice", fault.address);
        }
        // Only coupling reads a bit field; an alias keeps the mask it was made with.
        if (syntax->cell == CellFault::Kind::Coupling) {
            if (auto bad = bit_number((*parts)[2], fault.mask)) {
                return bad;
            }
        }
        break;
    }
    // Each accepted cell fault is appended to the tile's list, so several may name the same word.
    faults.tile_faults.cell_faults[tile].push_back(fault);
    // An engaged but empty Problem means the kind was a cell fault and it parsed, unlike nullopt,
    // which means the kind is not a cell fault.
    return Problem{};
}

// `tile=N:FAULT` with N already checked.
Problem apply_tile_fault(std::uint32_t tile, std::string_view fault, Faults& faults) {
    // kind is the text before the first '=', or all of it; value is empty when there is no '='.
    const std::size_t equals = fault.find('=');
    const std::string_view kind = fault.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : fault.substr(equals + 1);
    // The whole entry must be exactly never-stops; it marks context 0 of the tile.
    if (fault == "never-stops") {
        faults.unstoppable_contexts.insert({tile, 0});
        return std::nullopt;
    }
    if (kind == "exception" && equals != std::string_view::npos) {
        const auto exception = parse_exception(value);
        if (!exception) {
            return fmt::format("{:?} is not a tile exception name", std::string(value));
        }
        // One exception per tile: a later entry for the same tile replaces an earlier one.
        faults.tile_faults.stop_exceptions[tile] = *exception;
        return std::nullopt;
    }
    if (kind == "corrupt" && equals != std::string_view::npos) {
        const std::size_t slash = value.find('/');
        // Without /BIT every bit of the word is flipped.
        MemoryFlip flip{.tile = tile, .address = 0, .mask = 0xFFFFFFFF};
        // With no slash, substr takes the whole value as the address.
        if (auto bad = number(value.substr(0, slash), flip.address)) {
            return "address " + *bad;
        }
        if (flip.address % 4 != 0 || !TileMemory::contains(flip.address, 4)) {
            return fmt::format("address {:#x} is not an aligned word of tile memory", flip.address);
        }
        if (slash != std::string_view::npos) {
            std::uint32_t bit = 0;
            if (auto bad = number(value.substr(slash + 1), bit)) {
                return "bit " + *bad;
            }
            if (bit > 31) {
                return fmt::format("bit {} is not 0 to 31", bit);
            }
            flip.mask = 1u << bit;
        }
        // Flips are kept in a list, so two flips of one word both apply.
        faults.tile_faults.memory_flips.push_back(flip);
        return std::nullopt;
    }
    // Cell kinds are tried only when a value is given; an engaged result is returned as it is,
    // success or problem.
    if (equals != std::string_view::npos) {
        if (auto cell = apply_cell_fault(tile, kind, value, faults)) {
            return *cell;
        }
    }
    if (kind == "stops-after" && equals != std::string_view::npos) {
        const auto instructions = vyx_support::parse_u64(value);
        // Zero instructions is refused; the count is kept per tile, the last entry winning.
        if (!instructions || *instructions == 0) {
            return fmt::format("instruction count {:?} is not a number from 1", std::string(value));
        }
        faults.tile_faults.stop_delays[tile] = *instructions;
        return std::nullopt;
    }
    if (kind == "stop-at" && equals != std::string_view::npos) {
        std::uint32_t address = 0;
        if (auto bad = number(value, address)) {
            return "address " + *bad;
        }
        if (address % 4 != 0 || !TileMemory::contains(address, 4)) {
            return fmt::format("address {:#x} is not an aligned word of tile memory", address);
        }
        faults.tile_faults.stop_addresses[tile] = address;
        return std::nullopt;
    }
    // Every kind not matched above ends here with the list of accepted forms.
    return fmt::format("{:?} is not a tile fault (never-stops, exception=NAME, corrupt=ADDR[/BIT], stop-at=ADDR, "
                       "stops-after=N, stuck=ADDR/BIT/VALUE, no-rise=ADDR/BIT, no-fall=ADDR/BIT, couple=ADDR/ADDR2/BIT, alias=ADDR/ADDR2)", std::string(fault));
}

// The P of `@P`: a number from 0 to 1.
Problem probability(std::string_view text, double& out) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole text, so "0.5x" and the empty text fail; NaN fails the
    // range test because every comparison with it is false, while "0" and "1" pass.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0 && value <= 1)) {
        return fmt::format("probability {:?} is not a number from 0 to 1", std::string(text));
    }
    out = value;
    return std::nullopt;
}

// `FAULT` or `FAULT@P` of `tile=N:`, with N already checked; the latter as a
// chance fault of entry `entry` for device `device`.
Problem apply_tile_entry(std::uint32_t tile, std::string_view fault, std::uint32_t device, std::uint32_t entry,
                         Faults& faults) {
    const std::size_t at = fault.rfind('@');
    if (at == std::string_view::npos) {
        return apply_tile_fault(tile, fault, faults);
    }
    ChanceFault chance{.device = device, .entry = entry, .tile = tile, .probability = 0, .fault = {}};
    if (auto bad = probability(fault.substr(at + 1), chance.probability)) {
        return bad;
    }
    // The fault is parsed into a scratch set so it never joins the always-present faults; only its
    // tile faults and unstoppable contexts go with the chance entry.
    Faults alone;
    if (auto bad = apply_tile_fault(tile, fault.substr(0, at), alone)) {
        return bad;
    }
    chance.fault.tile_faults = std::move(alone.tile_faults);
    chance.fault.unstoppable_contexts = std::move(alone.unstoppable_contexts);
    faults.chance_faults.push_back(std::move(chance));
    return std::nullopt;
}

// SplitMix64's finalizer: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
    // Each step is a bijection of 64-bit values (an add, xor-shifts, and multiplies by odd
    // constants), so distinct inputs give distinct outputs.
    x += 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

// One entry (the `entry`-th of the list) for device `device`, applied to
// `faults`, or what is wrong with it.
Problem apply_entry(std::string_view text, std::uint32_t tile_count, std::uint32_t device, std::uint32_t entry,
                    Faults& faults) {
    // Splits at the first '=': "tile=3:exception=X" gives key tile and value "3:exception=X".
    const std::size_t equals = text.find('=');
    const bool valued = equals != std::string_view::npos;
    const std::string_view key = text.substr(0, equals);
    const std::string_view value = valued ? text.substr(equals + 1) : std::string_view();
    // Needs a value, parses it as a 32-bit number and casts it to the knob's own type.
    auto word = [&](auto& knob) -> Problem {
        std::uint32_t parsed = 0;
        if (!valued) {
            return fmt::format("{} needs a value", key);
        }
        if (auto bad = number(value, parsed)) {
            return bad;
        }
        knob = static_cast<std::remove_reference_t<decltype(knob)>>(parsed);
        return std::nullopt;
    };
    // A flag takes no value; setting it twice leaves it true.
    auto flag = [&](bool& knob) -> Problem {
        if (valued) {
            return fmt::format("{} takes no value", key);
        }
        knob = true;
        return std::nullopt;
    };

    if (key == "tile" && valued) {
        // The first ':' ends the tile number; the rest, which may hold more ':' or '=', is the
        // tile fault.
        const std::size_t colon = value.find(':');
        if (colon == std::string_view::npos) {
            return std::string("expected tile=N:FAULT");
        }
        std::uint32_t tile = 0;
        if (auto bad = number(value.substr(0, colon), tile)) {
            return "tile " + *bad;
        }
        // Tiles are checked against the count given, so tile_count − 1 is the highest accepted.
        if (tile >= tile_count) {
            return fmt::format("tile {} is not below the tile count {}", tile, tile_count);
        }
        // The device and the entry's place go with the fault so that chance draws can be keyed by
        // them.
        return apply_tile_entry(tile, value.substr(colon + 1), device, entry, faults);
    }
    // At most 86,400,000,000 µs, one day; "1500" becomes 1.5 ms.
    auto microseconds = [&](std::string_view digits, std::chrono::nanoseconds& out) -> Problem {
        const auto parsed = vyx_support::parse_u64(digits);
        if (!parsed || *parsed > 86'400'000'000u) {
            return fmt::format("{:?} is not a number of microseconds up to a day", std::string(digits));
        }
        out = std::chrono::microseconds(*parsed);
        return std::nullopt;
    };
    if (key == "late-marks" && valued) {
        const std::size_t at = value.rfind('@');
        if (at == std::string_view::npos) {
            return std::string("expected late-marks=US@P");
        }
        LateMarks late{.device = device, .entry = entry, .delay = {}, .probability = 0};
        if (auto bad = microseconds(value.substr(0, at), late.delay)) {
            return bad;
        }
        if (auto bad = probability(value.substr(at + 1), late.probability)) {
            return bad;
        }
        faults.late_marks.push_back(late);
        return std::nullopt;
    }
    // Tested after tile and late-marks, so an '@' anywhere in any other entry is refused.
    if (text.find('@') != std::string_view::npos) {
        return std::string("only tile faults and late-marks take a probability (@P)");
    }
    if (key == "mark-latency" && valued) {
        return microseconds(value, faults.mark_delay);
    }
    if (key == "link-bandwidth" && valued) {
        double factor = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), factor);
        // The whole value must parse, and 0 or anything above 1 is refused; "0.5" and "1" are
        // accepted.
        if (error != std::errc() || end != value.data() + value.size() || !(factor > 0 && factor <= 1)) {
            return fmt::format("factor {:?} is not a number above 0 and at most 1", std::string(value));
        }
        faults.link_bandwidth = factor;
        return std::nullopt;
    }
    if (key == "open-errno") {
        return word(faults.open_errno);
    }
    if (key == "map-errno") {
        return word(faults.map_errno);
    }
    if (key == "host-buffer-errno") {
        return word(faults.host_buffer_errno);
    }
    // The reply is stored even when the value is bad; the error then makes apply_fault_list drop
    // its whole working copy, so the caller never sees it. The same holds for tdi-status and
    // unacknowledged-mark below.
    if (key == "icu-reply") {
        std::uint32_t reply = 0;
        Problem bad = word(reply);
        faults.icu_reply = reply;
        return bad;
    }
    if (key == "tdi-status") {
        std::uint32_t status = 0;
        Problem bad = word(status);
        faults.tdi_status = status;
        return bad;
    }
    if (key == "unacknowledged-mark") {
        std::uint32_t mark = 0;
        Problem bad = word(mark);
        faults.unacknowledged_marks.insert(mark);
        return bad;
    }
    if (key == "autoloader-stuck") {
        return flag(faults.autoloader_stuck_busy);
    }
    if (key == "tdi-busy") {
        return flag(faults.tdi_busy_forever);
    }
    // Any other key, or a known key given without the value it needs, ends here.
    return fmt::format("{:?} is not a fault", std::string(key));
}

}  // namespace

std::expected<void, ModelError> apply_fault_list(std::string_view list, std::uint32_t tile_count, Faults& faults,
                                                 std::uint32_t device, std::uint32_t device_count) {
    // Entries are applied to a copy, and faults is replaced only after every entry parses, so a
    // bad entry leaves the caller's faults as they were.
    Faults changed = faults;
    // Entries for the other devices are checked all the same, into a scratch set.
    Faults elsewhere;
    std::size_t start = 0;
    // The place of each entry in the list, the same whichever device reads it.
    std::uint32_t place = 0;
    // Entries are split at ';'; min turns a missing ';' (npos) into the list's end, and start then
    // moves past the end to stop the loop.
    while (start < list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;  // a trailing or doubled separator
        }
        auto invalid = [&](std::string_view why) {
            return std::unexpected(
                ModelError(fmt::format("invalid VYX_SIM_FAULTS entry {:?}: {}", std::string(entry), why)));
        };
        std::string_view fault = entry;
        Faults* target = &changed;
        // An entry starting with vyx is routed by its device number; every other entry applies to
        // this device.
        if (entry.starts_with("vyx")) {
            // `vyxK:FAULT`: the fault of modelled device K alone.
            const std::size_t colon = entry.find(':');
            if (colon == std::string_view::npos) {
                return invalid("expected vyxK:FAULT");
            }
            // K as in the node path /dev/vyxK, so that a prefix names a device only as its node does.
            const std::string_view digits = entry.substr(3, colon - 3);
            const std::optional<std::uint32_t> index = parse_device_index(digits);
            if (!index) {
                return invalid(fmt::format("device {:?} is not a device number (decimal, no leading zero)",
                                           std::string(digits)));
            }
            const std::uint32_t named = *index;
            // The number must be below device_count: with two devices, vyx0 and vyx1 are accepted.
            if (named >= device_count) {
                return invalid(fmt::format("device vyx{} is not modelled: the model has {} device{} (VYX_SIM_DEVICES)", named,
                                           device_count, device_count == 1 ? "" : "s"));
            }
            fault = entry.substr(colon + 1);
            // Entries of other devices land in elsewhere, which is discarded once they have been
            // checked.
            target = named == device ? &changed : &elsewhere;
        }
        // A failing entry stops the whole list; place counts only non-empty entries, so in "a;;b"
        // the entry b has place 1.
        if (auto bad = apply_entry(fault, tile_count, device, place, *target)) {
            return invalid(*bad);
        }
        ++place;
    }
    // The checked set replaces the caller's faults in one step.
    faults = std::move(changed);
    return {};
}

double fault_draw(std::uint64_t seed, std::uint32_t device, std::uint64_t load, std::uint32_t tile, std::uint32_t entry) {
    // The seed is mixed, then device, load, tile and entry are folded in that order, each xored in
    // and mixed again, so changing any one gives an unrelated draw. Taking 53 bits keeps the
    // conversion exact, as a double holds 53 significant bits; the largest draw is (2^53 −
    // 1)/2^53, just under 1.
    std::uint64_t h = mix(seed);
    for (const std::uint64_t part : {std::uint64_t{device}, load, std::uint64_t{tile}, std::uint64_t{entry}}) {
        h = mix(h ^ part);
    }
    // The top 53 bits as a fraction in [0, 1).
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

bool chance_fault_happens(std::uint64_t seed, const ChanceFault& fault, std::uint64_t load) {
    // The comparison is strict, so probability 0 never fires and probability 1 always does, since
    // every draw is below 1.
    return fault_draw(seed, fault.device, load, fault.tile, fault.entry) < fault.probability;
}

std::expected<void, ModelError> apply_fault_seed(std::string_view text, Faults& faults) {
    // "42" gives seed 42 and first load 1, "42/7" gives first load 7; both parts must parse or
    // faults is left unchanged.
    const std::size_t slash = text.find('/');
    const auto seed = vyx_support::parse_u64(text.substr(0, slash));
    const auto first_load = slash == std::string_view::npos ? std::optional<std::uint64_t>(1) : vyx_support::parse_u64(text.substr(slash + 1));
    if (!seed || !first_load) {
        return std::unexpected(ModelError(fmt::format(
            "invalid VYX_SIM_SEED value {:?}: expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal)",
            std::string(text))));
    }
    faults.seed = *seed;
    faults.first_load = *first_load;
    return {};
}

// Builds the faults of one load from the chance faults alone, in list order: for the stop maps a
// later drawn entry for a tile overwrites an earlier one, while flips and unstoppable contexts
// accumulate.
DrawnFaults draw_faults(const Faults& faults, std::uint64_t load) {
    DrawnFaults drawn;
    TileFaults& tile = drawn.tile_faults;
    for (const ChanceFault& chance : faults.chance_faults) {
        if (!chance_fault_happens(faults.seed, chance, load)) {
            continue;
        }
        const TileFaults& fault = chance.fault.tile_faults;
        drawn.unstoppable_contexts.insert(chance.fault.unstoppable_contexts.begin(), chance.fault.unstoppable_contexts.end());
        for (const auto& [t, exception] : fault.stop_exceptions) {
            tile.stop_exceptions[t] = exception;
        }
        for (const auto& [t, address] : fault.stop_addresses) {
            tile.stop_addresses[t] = address;
        }
        for (const auto& [t, instructions] : fault.stop_delays) {
            tile.stop_delays[t] = instructions;
        }
        tile.memory_flips.insert(tile.memory_flips.end(), fault.memory_flips.begin(), fault.memory_flips.end());
        for (const auto& [t, cells] : fault.cell_faults) {
            std::vector<CellFault>& list = tile.cell_faults[t];
            // A tile's first drawn cell fault first copies that tile's always-present cell faults,
            // so the drawn list holds those followed by every drawn one.
            if (list.empty()) {
                if (const auto always = faults.tile_faults.cell_faults.find(t); always != faults.tile_faults.cell_faults.end()) {
                    list = always->second;
                }
            }
            list.insert(list.end(), cells.begin(), cells.end());
        }
    }
    return drawn;
}

void context_stopped(const TileFaults& faults, std::uint32_t tile, Context& context) {
    if (const auto it = faults.stop_exceptions.find(tile); it != faults.stop_exceptions.end()) {
        // Only the exception field is replaced; the other status bits of the real stop are kept.
        context.status = (context.status & ~vyx_hw::CONTEXT_STATUS_EXCEPTION_MASK) |
                         (it->second << vyx_hw::CONTEXT_STATUS_EXCEPTION_SHIFT);
    }
}

void context_started(const TileFaults& faults, std::uint32_t tile, Context& context) {
    // A stops-after count is put on the context each time it starts.
    if (const auto delay = faults.stop_delays.find(tile); delay != faults.stop_delays.end()) {
        context.stop_delay = delay->second;
    }
    // With a stop-at address for the tile, the context is set stopped at that address as soon as
    // it starts.
    const auto it = faults.stop_addresses.find(tile);
    if (it == faults.stop_addresses.end()) {
        return;
    }
    // As an instruction breakpoint on the first instruction would leave it.
    context.pc = it->second;
    context.state = CONTEXT_STOPPED;
    // The status holds only the IBRK exception, found through the same name table; context_stopped
    // then puts a configured exception in its place.
    context.status = *parse_exception("IBRK") << vyx_hw::CONTEXT_STATUS_EXCEPTION_SHIFT;
    context_stopped(faults, tile, context);
}

void image_loaded(const TileFaults& faults, std::uint32_t tile, TileMemory& memory) {
    // Cell faults are attached before the flips are written, so the flips are stored with them in
    // place.
    if (const auto it = faults.cell_faults.find(tile); it != faults.cell_faults.end()) {
        memory.attach_cell_faults(it->second);
    }
    for (const MemoryFlip& flip : faults.memory_flips) {
        std::uint32_t value = 0;
        // Only this tile's flips apply; each XORs the word as loaded, so mask 0x20 turns 0x21 into
        // 0x01.
        if (flip.tile == tile && memory.load32(flip.address, value)) {
            memory.store32(flip.address, value ^ flip.mask);
        }
    }
}

}  // namespace device_model
