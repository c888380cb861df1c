// The commands of a debugging session, each over the tile debug access of
// the selected tile and context.
#include "vyx_debug/session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "tile_isa.hpp"
#include "vyx_driver/tile_exception.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_support/try.hpp"

namespace vyx_debug {

namespace {

using nlohmann::json;
using vyx_support::AnyError;
using vyx_support::MessageError;

// The trap that stands in for a breakpoint's word.
constexpr auto breakpoint_exception = vyx_hw::TileExceptionKind::PatchedBreak1;
// The longest x/N.
constexpr std::uint32_t max_examine = 4096;
// The largest count `stepi` accepts; a count of zero or above this is refused before any
// instruction runs.
constexpr std::uint32_t max_steps = 100000;
// A stop request is answered at once on hardware; this bounds the wait.
constexpr auto stop_timeout = std::chrono::milliseconds(100);

// Feeds both `help` and `commands()`. `name` is what a help topic is matched against, `usage` is
// padded to 44 columns in the listing, and `summary` follows it. The order of the entries is the
// order in which help lists them.
constexpr CommandHelp command_table[] = {
    {"info tiles", "info tiles [running|stopped|interrupted|inactive|unreadable|EXCEPTION]",
     "list the tiles with state, pc, exception and symbol; filtered by state or exception"},
    {"tile", "tile N | tile pN", "select logical tile N, or physical tile N with the prefix p"},
    {"context", "context C", "select context C (0-6) of the tile"},
    {"info registers", "info registers", "r0-r15, pc and status of the selected stopped context"},
    {"print", "p $rN | $pc | $status | SYMBOL", "one register's value, or a symbol's address"},
    {"x", "x/Nw ADDR | x/Ni ADDR", "N memory words, or N instructions disassembled, from ADDR"},
    {"set", "set $rN = V | set $pc = V | set *ADDR = V", "write a register, the pc or a memory word"},
    {"where", "where", "state, pc, exception and symbol of the selected context (also: pc)"},
    {"interrupt", "interrupt", "stop the selected context if it runs"},
    {"break", "break SYMBOL[+OFF] | break ADDR", "a software breakpoint on the selected tile and context"},
    {"delete", "delete [N...]", "remove breakpoints N, or all of them"},
    {"info break", "info break", "list the breakpoints"},
    {"continue", "continue", "run the selected context until it stops, hits a breakpoint or is interrupted"},
    {"stepi", "stepi [N]", "execute N instructions (default 1) of the selected context"},
    {"help", "help [COMMAND]", "this list, or one command's usage"},
    {"quit", "quit", "remove every breakpoint and end the session"},
};

// Wraps a message as the error of a `Result<void>`, for the commands that only validate or select.
Result<void> fail(std::string text) { return std::unexpected(AnyError(MessageError(std::move(text)))); }

// Each character goes through `unsigned char` before `isspace`, because a negative `char` value is
// undefined behaviour there. An all-blank view comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// The first word of `text` and what follows it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    text = trim(text);
    // `find_first_of` gives npos when there is no blank, and `min` clamps that to the size. The
    // whole text is then the word and the rest is empty. For example, "x/4w  main " splits into
    // "x/4w" and "main".
    const std::size_t end = std::min(text.size(), text.find_first_of(" \t"));
    return {text.substr(0, end), trim(text.substr(end))};
}

// Accepts decimal, or hexadecimal after a 0x or 0X prefix, and the whole text must be consumed. So
// "0x1f" gives 31, while "12ab", "-3", "0x" and "" all give nullopt. A value too large for 64 bits
// makes `from_chars` report an error, which also gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Upper-cases byte by byte, with the same `unsigned char` cast as `trim`, so `exception_named` can
// match names in any case.
std::string upper(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Matching ignores case, and the TEXCPT_ prefix is added when it is missing, so a name matches
// with or without it. Codes 0 to 15 are each shifted into the exception field of a status word and
// turned back into a name. The first code whose name equals the input wins.
std::optional<vyx_driver::TileException> exception_named(std::string_view text) {
    std::string name = upper(text);
    if (!name.starts_with("TEXCPT_")) {
        name = "TEXCPT_" + name;
    }
    for (std::uint32_t value = 0; value < 16; ++value) {
        const auto exception = vyx_driver::TileException::from_status(value << vyx_hw::CONTEXT_STATUS_EXCEPTION_SHIFT);
        if (exception.architecture_name() == name) {
            return exception;
        }
    }
    return std::nullopt;
}

// Turns a whole status word into the architectural name of the exception it carries.
std::string exception_name(std::uint32_t status) {
    return std::string(vyx_driver::TileException::from_status(status).architecture_name());
}

// Takes "$r" followed by a decimal number below `register_count`. The explicit 0x test stops
// "$r0x1" from being read as r1, even though `parse_number` would accept the hex form.
std::optional<std::uint32_t> register_named(std::string_view text) {
    if (!text.starts_with("$r")) {
        return std::nullopt;
    }
    const auto number = parse_number(text.substr(2));
    if (!number || *number >= register_count || text.substr(2).starts_with("0x")) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

// Builds a successful, non-quitting result. Callers that report failure or quit change `ok` or
// `quit` afterwards.
CommandResult done(std::string text, json fields = json::object()) {
    return CommandResult{.ok = true, .quit = false, .text = std::move(text), .json = std::move(fields)};
}

}  // namespace

// Exposes the help table in its declared order.
std::span<const CommandHelp> commands() { return command_table; }

// `state` is always filled. `pc` and `status` are filled together, and only when the state counts
// as stopped. `stop_json` and `stop_text` rely on this pairing when they dereference `status` once
// `pc` is present.
struct Session::Stop {
    std::uint32_t state = 0;
    std::optional<std::uint32_t> pc;
    std::optional<std::uint32_t> status;
};

Session::Session(vyx_driver::Device& device, const vyx_package::Application& application,
                 std::span<const std::uint16_t> logical_to_physical, SessionOptions options)
    : device_(device), application_(application), logical_to_physical_(logical_to_physical), options_(options) {}

// Indexes the map by the selected logical tile. `select_tile` only stores indices that lie inside
// the map.
std::uint16_t Session::physical_tile() const { return logical_to_physical_[logical_]; }

// Builds a fresh accessor from the current selection on every call, so a tile or context change
// takes effect on the next access.
TileAccess Session::access() const { return TileAccess(device_, physical_tile(), context_); }

// Sorting first lets `unique` drop every duplicate, not just neighbours in file order. The result
// is each distinct symbol name once, in ascending order.
std::vector<std::string> Session::symbol_names() const {
    std::vector<std::string> names;
    for (const auto& symbol : application_.debug_symbols) {
        names.push_back(symbol.name);
    }
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// "symbol+0x10" for an address inside a region of the debug maps of the
// selected tile, else "".
std::string Session::locate(std::uint32_t address) const {
    // Takes the first region that belongs to this physical tile or to all tiles and contains the
    // address. The end test is done in 64 bits so that address plus size cannot wrap. Within that
    // region, the symbol with the highest address not above `address` wins; symbols are not
    // filtered by tile. For example, with region code at 0x1000 of size 0x100 and main at 0x1040,
    // address 0x1050 gives "main+0x10". With no symbol between 0x1000 and 0x1050, it gives
    // "code+0x50".
    const std::uint16_t tile = physical_tile();
    const vyx_package::DebugRegion* region = nullptr;
    for (const auto& candidate : application_.debug_regions) {
        const bool ours = candidate.physical_tile == tile || candidate.physical_tile == vyx_package::DebugRegion::kAllTiles;
        if (ours && address >= candidate.address && std::uint64_t{address} < std::uint64_t{candidate.address} + candidate.size) {
            region = &candidate;
            break;
        }
    }
    if (region == nullptr) {
        return "";
    }
    const vyx_package::DebugSymbol* nearest = nullptr;
    for (const auto& symbol : application_.debug_symbols) {
        if (symbol.address >= region->address && symbol.address <= address &&
            (nearest == nullptr || symbol.address > nearest->address)) {
            nearest = &symbol;
        }
    }
    if (nearest == nullptr) {
        return fmt::format("{}+{:#x}", region->name, address - region->address);
    }
    return fmt::format("{}+{:#x}", nearest->name, address - nearest->address);
}

// A number (decimal or 0x hexadecimal, a leading - for two's complement),
// $pc, $rN, or SYMBOL with an optional +OFF or -OFF.
Result<std::uint32_t> Session::parse_value(std::string_view text) const {
    text = trim(text);
    if (text.empty()) {
        return std::unexpected(AnyError(MessageError("a value is missing")));
    }
    // Register operands need a stopped context, because the value is read live from the tile.
    if (text == "$pc" || register_named(text)) {
        VYX_RETURN_IF_ERROR(access().require_stopped());
        return text == "$pc" ? access().pc() : access().read_register(*register_named(text));
    }
    // Negation is done after the 32-bit range check, as unsigned wraparound. So "-1" gives
    // 0xffffffff, "-0x10" gives 0xfffffff0, and "-0x100000000" is refused as too wide.
    bool negative = false;
    std::string_view digits = text;
    if (digits.starts_with('-')) {
        negative = true;
        digits.remove_prefix(1);
    }
    if (const auto number = parse_number(digits)) {
        if (*number > 0xFFFFFFFFu) {
            return std::unexpected(AnyError(MessageError(fmt::format("{} does not fit in 32 bits", text))));
        }
        const auto value = static_cast<std::uint32_t>(*number);
        return negative ? 0u - value : value;
    }
    // Only reached when the text is not a plain number. The first + or - splits the symbol name
    // from its offset, and a leading - turns the offset into its two's complement. With main at
    // 0x2000, "main+0x10" gives 0x2010 and "main-4" gives 0x1ffc, because the sum is taken modulo
    // 2^32 on conversion to the 32-bit result.
    const std::size_t sign = text.find_first_of("+-");
    const std::string_view name = trim(text.substr(0, sign));
    std::uint32_t offset = 0;
    if (sign != std::string_view::npos) {
        const auto number = parse_number(trim(text.substr(sign + 1)));
        if (!number || *number > 0xFFFFFFFFu) {
            return std::unexpected(AnyError(MessageError(fmt::format("{:?} is not a number, register or SYMBOL+OFFSET", std::string(text)))));
        }
        offset = static_cast<std::uint32_t>(*number);
        if (text[sign] == '-') {
            offset = 0u - offset;
        }
    }
    // When several symbols share a name, the first in the debug maps is used.
    for (const auto& symbol : application_.debug_symbols) {
        if (symbol.name == name) {
            return symbol.address + offset;
        }
    }
    return std::unexpected(AnyError(MessageError(fmt::format("no symbol {:?} in the debug maps", std::string(name)))));
}

// Any value form is accepted, then it must also pass `check_word_address`, whose error is returned
// unchanged.
Result<std::uint32_t> Session::parse_address(std::string_view text) const {
    auto value = parse_value(text);
    if (!value) {
        return value;
    }
    VYX_RETURN_IF_ERROR(check_word_address(*value));
    return *value;
}

// A bare number is a logical index and is checked against the map size. With a leading p, the map
// is searched for that physical number and the first logical index holding it is selected. "p"
// alone fails to parse. The context is left alone here; the `tile` command resets it.
Result<void> Session::select_tile(std::string_view text) {
    text = trim(text);
    const bool physical = text.starts_with('p');
    const auto number = parse_number(physical ? text.substr(1) : text);
    if (!number) {
        return fail(fmt::format("{:?} is not a tile: give a logical number, or p and a physical one", std::string(text)));
    }
    if (!physical) {
        if (*number >= logical_to_physical_.size()) {
            return fail(fmt::format("logical tile {} does not exist (0 to {})", *number, logical_to_physical_.size() - 1));
        }
        logical_ = static_cast<std::uint16_t>(*number);
        return {};
    }
    const auto it = std::ranges::find(logical_to_physical_, *number);
    if (it == logical_to_physical_.end()) {
        return fail(fmt::format("physical tile {} is not a tile of the device", *number));
    }
    logical_ = static_cast<std::uint16_t>(it - logical_to_physical_.begin());
    return {};
}

// Blank lines and # comments yield an empty success. A slash in the first word separates a format,
// so "x/8i main" becomes the verb "x", the format "8i" and the rest "main".
Result<CommandResult> Session::run(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.starts_with('#')) {
        return done("", json::object());
    }
    auto [verb, rest] = split_word(line);
    std::string_view format;
    if (const std::size_t slash = verb.find('/'); slash != std::string_view::npos) {
        format = verb.substr(slash + 1);
        verb = verb.substr(0, slash);
    }
    return dispatch(verb, format, rest);
}

// Rejects contexts at or above `context_count` and leaves the selection unchanged on failure.
Result<void> Session::select_context(std::uint32_t context) {
    if (context >= context_count) {
        return fail(fmt::format("{} is not a context (0 to {})", context, context_count - 1));
    }
    context_ = context;
    return {};
}

// Never fails: an error is folded into a result with `ok` false. Its message is followed by each
// cause's message, joined with ": ". The JSON always opens with the command line and `ok`.
// `update` then merges the command's own fields, and any key they share with these would override
// it. A blank or comment line gets only an empty `command` field.
CommandResult Session::execute(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.starts_with('#')) {
        return done("", json{{"command", ""}});
    }
    auto result = run(line);
    CommandResult out;
    if (!result) {
        std::string text = result.error().message();
        for (const vyx_support::Error* cause = result.error().cause(); cause != nullptr; cause = cause->cause()) {
            text += ": " + cause->message();
        }
        out.ok = false;
        out.text = "error: " + text;
        out.json = json{{"error", text}};
    } else {
        out = std::move(*result);
    }
    json object = json{{"command", std::string(line)}, {"ok", out.ok}};
    object.update(out.json);
    out.json = std::move(object);
    return out;
}

// Only `x` accepts a /FORMAT. Several verbs (`where`, `interrupt`, `continue`, `quit`) are
// recognised only with nothing after them, and with trailing text they fall through to the
// unknown-command error.
Result<CommandResult> Session::dispatch(std::string_view verb, std::string_view format, std::string_view rest) {
    if (!format.empty() && verb != "x") {
        return std::unexpected(AnyError(MessageError(fmt::format("{} takes no /FORMAT", std::string(verb)))));
    }
    if (verb == "info" || verb == "i") {
        auto [what, filter] = split_word(rest);
        if (what == "tiles") {
            return info_tiles(filter);
        }
        // Any filter text after these words makes the command unknown instead of being ignored.
        if ((what == "registers" || what == "reg" || what == "r") && filter.empty()) {
            return info_registers();
        }
        if ((what == "break" || what == "breakpoints" || what == "b") && filter.empty()) {
            return info_break();
        }
        return std::unexpected(AnyError(MessageError(fmt::format("unknown info command {:?}: info tiles, info registers or info break", std::string(rest)))));
    }
    // Without an argument this only reports. Selecting a tile also resets the context to 0, so the
    // new tile is never shown at the old tile's context.
    if (verb == "tile") {
        if (rest.empty()) {
            return where();
        }
        VYX_RETURN_IF_ERROR(select_tile(rest));
        context_ = 0;
        return where();
    }
    // The range is checked here to word the error around the typed text. `select_context` repeats
    // the check.
    if (verb == "context") {
        const auto number = parse_number(rest);
        if (!number || *number >= context_count) {
            return std::unexpected(AnyError(MessageError(fmt::format("{:?} is not a context (0 to {})", std::string(rest), context_count - 1))));
        }
        VYX_RETURN_IF_ERROR(select_context(static_cast<std::uint32_t>(*number)));
        return where();
    }
    if (verb == "p" || verb == "print") {
        return print(rest);
    }
    if (verb == "x") {
        return examine(format, rest);
    }
    if (verb == "set") {
        return set(rest);
    }
    if ((verb == "where" || verb == "pc" || verb == "bt" || verb == "backtrace") && rest.empty()) {
        return where();
    }
    if (verb == "interrupt" && rest.empty()) {
        return interrupt();
    }
    if (verb == "break" || verb == "b") {
        return add_break(rest);
    }
    if (verb == "delete" || verb == "d") {
        return delete_breaks(rest);
    }
    if ((verb == "continue" || verb == "c") && rest.empty()) {
        return resume();
    }
    if (verb == "stepi" || verb == "si") {
        return stepi(rest);
    }
    if (verb == "help" || verb == "h") {
        return help(rest);
    }
    // Every inserted breakpoint word must be restored before the session may end. If `close`
    // fails, its error is returned and `quit` is never set, so the session stays open.
    if ((verb == "quit" || verb == "q") && rest.empty()) {
        VYX_RETURN_IF_ERROR(close());
        CommandResult result = done("");
        result.quit = true;
        return result;
    }
    return std::unexpected(AnyError(MessageError(fmt::format("unknown command {:?}: try help", std::string(trim(std::string(verb) + " " + std::string(rest)))))));
}

// An empty topic lists everything. Otherwise a topic matches a command name exactly, or as its
// first word, so "info" shows all three info commands. Aliases such as "b" match nothing. A
// single-topic reply drops the trailing newline, while the full list ends with the note on address
// forms instead.
CommandResult Session::help(std::string_view topic) const {
    std::string text;
    json list = json::array();
    for (const CommandHelp& command : command_table) {
        if (!topic.empty() && command.name != topic && !command.name.starts_with(std::string(topic) + " ")) {
            continue;
        }
        text += fmt::format("{:<44} {}\n", command.usage, command.summary);
        list.push_back(json{{"name", command.name}, {"usage", command.usage}, {"summary", command.summary}});
    }
    if (list.empty()) {
        CommandResult result;
        result.ok = false;
        result.text = fmt::format("error: no command {:?}: try help", std::string(topic));
        result.json = json{{"error", fmt::format("no command {:?}", std::string(topic))}};
        return result;
    }
    if (topic.empty()) {
        text += "Addresses: a number, SYMBOL, SYMBOL+OFF, $pc or $rN. Tiles are logical unless written pN.";
    } else {
        text.pop_back();
    }
    return done(text, json{{"commands", list}});
}

// The pc and status are read only when the state counts as stopped. Any failed read aborts the
// whole stop, so callers never get a partial one.
Result<Session::Stop> Session::read_stop(const TileAccess& tile) const {
    Stop stop;
    VYX_ASSIGN_OR_RETURN(auto state, tile.state());
    stop.state = state;
    if (is_stopped(stop.state)) {
        VYX_ASSIGN_OR_RETURN(auto pc, tile.pc());
        VYX_ASSIGN_OR_RETURN(auto status, tile.status());
        stop.pc = pc;
        stop.status = status;
    }
    return stop;
}

// Describes the current selection, not the accessor the stop came from. `info_tiles` relies on
// this by moving `logical_` before each read.
json Session::stop_json(const Stop& stop) const {
    json object{{"logical_tile", logical_},
                {"physical_tile", physical_tile()},
                {"context", context_},
                {"state", state_name(stop.state)}};
    if (stop.pc) {
        object["pc"] = *stop.pc;
        object["status"] = *stop.status;
        object["exception"] = exception_name(*stop.status);
        object["symbol"] = locate(*stop.pc);
    }
    return object;
}

// Produces text such as "tile 2 (physical 5) context 0: STATE at 0x00001050 <main+0x10> on
// EXCEPTION". The angle-bracketed symbol is left out when `locate` finds nothing.
std::string Session::stop_text(const Stop& stop) const {
    std::string text = fmt::format("tile {} (physical {}) context {}: {}", logical_, physical_tile(), context_, state_name(stop.state));
    if (stop.pc) {
        const std::string symbol = locate(*stop.pc);
        text += fmt::format(" at {:#010x}{} on {}", *stop.pc, symbol.empty() ? "" : " <" + symbol + ">",
                            exception_name(*stop.status));
    }
    return text;
}

Result<CommandResult> Session::where() {
    VYX_ASSIGN_OR_RETURN(auto stop, read_stop(access()));
    return done(stop_text(stop), stop_json(stop));
}

// The filter is resolved before any tile is read. It is tried first as a state name, then as an
// exception name, and anything else is an error. The loop moves `logical_` across every tile so
// that `access` and the stop formatters describe that tile. No exit path sits between the move and
// the restore below, so the selection always comes back. Every tile is read at the selected
// context.
Result<CommandResult> Session::info_tiles(std::string_view filter) {
    std::optional<std::uint32_t> state_filter;
    std::optional<vyx_driver::TileException> exception_filter;
    const bool unreadable_only = filter == "unreadable";
    if (!filter.empty() && !unreadable_only) {
        for (std::uint32_t state : {state_inactive, state_running, state_stopped_by_request, state_stopped}) {
            if (filter == state_name(state)) {
                state_filter = state;
            }
        }
        if (!state_filter) {
            exception_filter = exception_named(filter);
            if (!exception_filter) {
                return std::unexpected(AnyError(MessageError(fmt::format(
                    "{:?} is neither a state (running, stopped, interrupted, inactive, unreadable) nor a tile exception name",
                    std::string(filter)))));
            }
        }
    }
    const std::uint16_t selected = logical_;
    std::string text;
    json tiles = json::array();
    for (std::size_t logical = 0; logical < logical_to_physical_.size(); ++logical) {
        logical_ = static_cast<std::uint16_t>(logical);
        auto stop = read_stop(access());
        // Unreadable tiles are shown only with no filter or with the `unreadable` filter, and they
        // carry the read error instead of a stop.
        if (!stop) {
            // A tile that cannot be read is listed as such; the others still are.
            if (filter.empty() || unreadable_only) {
                text += fmt::format("{}tile {} (physical {}) context {}: unreadable: {}\n",
                                    logical == selected ? "* " : "  ", logical_, physical_tile(), context_,
                                    stop.error().message());
                tiles.push_back(json{{"logical_tile", logical_},
                                     {"physical_tile", physical_tile()},
                                     {"context", context_},
                                     {"state", "unreadable"},
                                     {"error", stop.error().message()}});
            }
            continue;
        }
        // An exception filter needs a status, which only a stopped context has, so running and
        // inactive tiles never match it.
        if (unreadable_only || (state_filter && stop->state != *state_filter) ||
            (exception_filter && (!stop->status || vyx_driver::TileException::from_status(*stop->status) != *exception_filter))) {
            continue;
        }
        text += fmt::format("{}{}\n", logical == selected ? "* " : "  ", stop_text(*stop));
        tiles.push_back(stop_json(*stop));
    }
    logical_ = selected;
    // The count is of listed tiles, after filtering, and it is pluralised: "1 tile", "3 tiles".
    text += fmt::format("{} tile{}", tiles.size(), tiles.size() == 1 ? "" : "s");
    return done(text, json{{"tiles", tiles}});
}

// The context must be stopped. Any failed register read aborts the command, so the reply never
// holds a partial register set.
Result<CommandResult> Session::info_registers() {
    const TileAccess tile = access();
    VYX_RETURN_IF_ERROR(tile.require_stopped());
    std::string text;
    json registers = json::object();
    for (std::uint32_t n = 0; n < register_count; ++n) {
        VYX_ASSIGN_OR_RETURN(auto value, tile.read_register(n));
        text += fmt::format("r{:<3} {:#010x}  {}\n", n, value, value);
        registers[fmt::format("r{}", n)] = value;
    }
    VYX_ASSIGN_OR_RETURN(auto pc, tile.pc());
    VYX_ASSIGN_OR_RETURN(auto status, tile.status());
    const std::string symbol = locate(pc);
    text += fmt::format("pc   {:#010x}  {}\nstatus {:#010x}  {}", pc, symbol, status, exception_name(status));
    registers["pc"] = pc;
    registers["status"] = status;
    return done(text, json{{"registers", registers}});
}

// `$pc`, `$status` and `$rN` are read live from a stopped context. Any other `$` name is refused
// here before `parse_value` can report a missing symbol. Everything else is evaluated as a value,
// so `p main+4` prints an address. The JSON name drops the leading `$`.
Result<CommandResult> Session::print(std::string_view what) {
    what = trim(what);
    const TileAccess tile = access();
    std::optional<std::uint32_t> reg = register_named(what);
    if (what == "$pc" || what == "$status" || reg) {
        VYX_RETURN_IF_ERROR(tile.require_stopped());
        VYX_ASSIGN_OR_RETURN(auto value, what == "$pc" ? tile.pc() : what == "$status" ? tile.status() : tile.read_register(*reg));
        std::string text = fmt::format("{} = {:#010x} ({})", what, value, value);
        if (what == "$status") {
            text += " " + exception_name(value);
        }
        return done(text, json{{"name", std::string(what.substr(1))}, {"value", value}});
    }
    if (what.starts_with('$')) {
        return std::unexpected(AnyError(MessageError(fmt::format("no register {:?}: $r0 to $r15, $pc or $status", std::string(what)))));
    }
    VYX_ASSIGN_OR_RETURN(auto value, parse_value(what));
    return done(fmt::format("{} = {:#010x} ({})", what, value, value), json{{"name", std::string(what)}, {"value", value}});
}

// The format is an optional count followed by w or i. An absent count means 1, and with no format
// at all the command reads one word. The range is checked in 64 bits before the context's state is
// read. Words are grouped four per line, with an address label at the start of each group. For
// example, `x/6w 0x100` prints 0x100 to 0x10c on one line and 0x110 to 0x114 on the next. In `i`
// mode each word gets its own disassembled line.
Result<CommandResult> Session::examine(std::string_view format, std::string_view where) {
    std::uint32_t count = 1;
    char unit = 'w';
    if (!format.empty()) {
        unit = format.back();
        const std::string_view digits = format.substr(0, format.size() - 1);
        const auto number = digits.empty() ? std::optional<std::uint64_t>(1) : parse_number(digits);
        if ((unit != 'w' && unit != 'i') || !number || *number == 0 || *number > max_examine) {
            return std::unexpected(AnyError(MessageError(fmt::format(
                "x/{}: the format is N then w (words) or i (instructions), N from 1 to {}", std::string(format), max_examine))));
        }
        count = static_cast<std::uint32_t>(*number);
    }
    VYX_ASSIGN_OR_RETURN(auto first, parse_address(where));
    // For example, with count 3 starting at first, the check asks that first + 12 not exceed
    // `TILE_MEMORY_END`. So the last word read, at first + 8, ends inside tile memory.
    if (std::uint64_t{first} + 4ull * count > vyx_hw::TILE_MEMORY_END) {
        return std::unexpected(AnyError(MessageError(fmt::format("{} words from {:#x} run past the end of tile memory", count, first))));
    }
    const TileAccess tile = access();
    VYX_RETURN_IF_ERROR(tile.require_stopped());
    std::string text;
    json words = json::array();
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t address = first + 4 * k;
        VYX_ASSIGN_OR_RETURN(auto word, tile.read_word(address));
        const std::string symbol = locate(address);
        json entry{{"address", address}, {"value", word}, {"symbol", symbol}};
        if (unit == 'i') {
            const std::string line = tile_isa::disassemble(word, address);
            entry["instruction"] = line;
            text += fmt::format("{:#010x}{}:  {:08x}  {}\n", address, symbol.empty() ? "" : " <" + symbol + ">", word, line);
        } else if (k % 4 == 0) {
            text += fmt::format("{}{:#010x}{}:  {:#010x}", k == 0 ? "" : "\n", address, symbol.empty() ? "" : " <" + symbol + ">", word);
        } else {
            text += fmt::format("  {:#010x}", word);
        }
        words.push_back(std::move(entry));
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return done(text, json{{"words", words}});
}

// The text is split at the first `=`. The value is parsed before the target is examined, so a bad
// value is reported even for a bad target. `$status` cannot be set.
Result<CommandResult> Session::set(std::string_view assignment) {
    const std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos) {
        return std::unexpected(AnyError(MessageError("set takes $rN = V, $pc = V or *ADDR = V")));
    }
    const std::string_view target = trim(assignment.substr(0, equals));
    VYX_ASSIGN_OR_RETURN(auto value, parse_value(assignment.substr(equals + 1)));
    const TileAccess tile = access();
    if (target.starts_with('*')) {
        VYX_ASSIGN_OR_RETURN(auto address, parse_address(target.substr(1)));
        VYX_RETURN_IF_ERROR(tile.require_stopped());
        VYX_RETURN_IF_ERROR(tile.write_word(address, value));
        return done(fmt::format("*{:#010x} = {:#010x}", address, value), json{{"address", address}, {"value", value}});
    }
    const std::optional<std::uint32_t> reg = register_named(target);
    if (target != "$pc" && !reg) {
        return std::unexpected(AnyError(MessageError(fmt::format("cannot set {:?}: $r0 to $r15, $pc or *ADDR", std::string(target)))));
    }
    VYX_RETURN_IF_ERROR(tile.require_stopped());
    // A new pc must pass the same word-address check as memory operands. General registers take
    // any 32-bit value.
    if (target == "$pc") {
        VYX_RETURN_IF_ERROR(check_word_address(value));
    }
    VYX_RETURN_IF_ERROR(reg ? tile.write_register(*reg, value) : tile.set_pc(value));
    return done(fmt::format("{} = {:#010x}", target, value), json{{"name", std::string(target.substr(1))}, {"value", value}});
}

// Polls the state with no pause between reads until the context counts as stopped or the node
// clock passes the deadline. A failed state read ends the wait at once with that error.
Result<void> Session::wait_stopped(const TileAccess& tile, std::chrono::nanoseconds timeout) const {
    vyx_driver::NodeInterface& node = device_.node();
    const auto deadline = node.now() + timeout;
    while (true) {
        VYX_ASSIGN_OR_RETURN(auto state, tile.state());
        if (is_stopped(state)) {
            return {};
        }
        if (node.now() >= deadline) {
            return fail(fmt::format("physical tile {} context {} did not stop within {} ms of a stop request", tile.tile(),
                                    tile.context(), std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
        }
    }
}

// An already stopped context is only reported. A running one must stop within `stop_timeout`, or
// the command fails with `wait_stopped`'s error.
Result<CommandResult> Session::interrupt() {
    const TileAccess tile = access();
    VYX_ASSIGN_OR_RETURN(auto state, tile.state());
    if (!is_stopped(state)) {
        VYX_RETURN_IF_ERROR(tile.request_stop(true));
        VYX_RETURN_IF_ERROR(wait_stopped(tile, stop_timeout));
    }
    return where();
}

// Only records the breakpoint for the selected tile and context; tile memory is not touched until
// `continue`. Numbers come from a counter that only grows, so a deleted number is not reused.
Result<CommandResult> Session::add_break(std::string_view where) {
    VYX_ASSIGN_OR_RETURN(auto address, parse_address(where));
    for (const Breakpoint& breakpoint : breakpoints_) {
        if (breakpoint.physical == physical_tile() && breakpoint.context == context_ && breakpoint.address == address) {
            return std::unexpected(AnyError(MessageError(fmt::format("breakpoint {} is already at {:#x}", breakpoint.number, address))));
        }
    }
    const Breakpoint breakpoint{next_breakpoint_++, physical_tile(), context_, address};
    breakpoints_.push_back(breakpoint);
    const std::string symbol = locate(address);
    return done(fmt::format("Breakpoint {} at {:#010x}{} on tile {} (physical {}) context {}", breakpoint.number, address,
                            symbol.empty() ? "" : " <" + symbol + ">", logical_, physical_tile(), context_),
                json{{"breakpoint", breakpoint.number}, {"address", address}, {"symbol", symbol}, {"physical_tile", physical_tile()},
                     {"context", context_}});
}

// With no arguments, every breakpoint is removed. Otherwise every given number is validated before
// any removal, so one unknown number leaves the list unchanged.
Result<CommandResult> Session::delete_breaks(std::string_view which) {
    json deleted = json::array();
    if (trim(which).empty()) {
        for (const Breakpoint& breakpoint : breakpoints_) {
            deleted.push_back(breakpoint.number);
        }
        breakpoints_.clear();
        return done(fmt::format("{} breakpoint{} deleted", deleted.size(), deleted.size() == 1 ? "" : "s"), json{{"deleted", deleted}});
    }
    std::vector<int> numbers;
    for (std::string_view rest = which; !trim(rest).empty();) {
        auto [word, tail] = split_word(rest);
        const auto number = parse_number(word);
        if (!number || std::ranges::find(breakpoints_, static_cast<int>(*number), &Breakpoint::number) == breakpoints_.end()) {
            return std::unexpected(AnyError(MessageError(fmt::format("no breakpoint {:?}", std::string(word)))));
        }
        numbers.push_back(static_cast<int>(*number));
        rest = tail;
    }
    std::erase_if(breakpoints_, [&](const Breakpoint& b) { return std::ranges::find(numbers, b.number) != numbers.end(); });
    for (int number : numbers) {
        deleted.push_back(number);
    }
    return done(fmt::format("{} breakpoint{} deleted", numbers.size(), numbers.size() == 1 ? "" : "s"), json{{"deleted", deleted}});
}

// The logical tile column is recovered by searching the map for the recorded physical tile.
Result<CommandResult> Session::info_break() {
    std::string text = breakpoints_.empty() ? "No breakpoints." : "Num  Address     Tile  Physical  Context  Where";
    json list = json::array();
    for (const Breakpoint& breakpoint : breakpoints_) {
        const auto logical = static_cast<std::size_t>(std::ranges::find(logical_to_physical_, breakpoint.physical) - logical_to_physical_.begin());
        const std::string symbol = locate(breakpoint.address);
        text += fmt::format("\n{:<4} {:#010x}  {:<5} {:<9} {:<8} {}", breakpoint.number, breakpoint.address, logical,
                            breakpoint.physical, breakpoint.context, symbol);
        list.push_back(json{{"breakpoint", breakpoint.number}, {"address", breakpoint.address}, {"logical_tile", logical},
                            {"physical_tile", breakpoint.physical}, {"context", breakpoint.context}, {"symbol", symbol}});
    }
    return done(text, json{{"breakpoints", list}});
}

// Emulates one instruction by handing the word at pc to `execute`, then advancing pc by 4 unless
// the instruction sets pc itself. For Brz and Bnz, the register named by the first operand
// decides. For example, Bnz on a zero register is not taken, so pc moves to pc + 4. The return
// value is true for Trap and Halt, which tells callers to stop stepping.
Result<bool> Session::step_one(const TileAccess& tile) {
    VYX_ASSIGN_OR_RETURN(auto pc, tile.pc());
    VYX_ASSIGN_OR_RETURN(auto word, tile.read_word(pc));
    const tile_isa::Form* form = tile_isa::decode(word);
    if (form == nullptr) {
        return std::unexpected(AnyError(MessageError(fmt::format("cannot step: the word at {:#x} ({:#010x}) is no instruction", pc, word))));
    }
    // Whether it leaves pc to the instruction itself: a taken branch or a stop.
    bool jumps = false;
    switch (form->op) {
    case tile_isa::Op::Brz:
    case tile_isa::Op::Bnz: {
        VYX_ASSIGN_OR_RETURN(auto value, tile.read_register(static_cast<std::uint32_t>(tile_isa::operand_value(form->operands()[0], word))));
        jumps = (value == 0) == (form->op == tile_isa::Op::Brz);
        break;
    }
    case tile_isa::Op::Call:
    case tile_isa::Op::Br:
    case tile_isa::Op::Trap:
    case tile_isa::Op::Halt: jumps = true; break;
    default: break;
    }
    // When the failed execution raised a tile exception, the message names the instruction. pc has
    // not been advanced at that point, so the context still sits on that instruction.
    if (auto executed = tile.execute(word); !executed) {
        auto raised = tile.last_raised_exception();
        if (raised && *raised) {
            return std::unexpected(AnyError(MessageError(fmt::format(
                "the instruction at {:#x} ({}) raises an exception; the context stays there", pc, tile_isa::disassemble(word, pc)))));
        }
        return std::unexpected(executed.error());
    }
    if (!jumps) {
        VYX_RETURN_IF_ERROR(tile.set_pc(pc + 4));
    }
    return form->op == tile_isa::Op::Trap || form->op == tile_isa::Op::Halt;
}

// Stepping ends early after a Trap or Halt. Afterwards the instruction at the new pc is
// disassembled. If that word cannot be read, the reply simply omits it instead of failing.
Result<CommandResult> Session::stepi(std::string_view count_text) {
    std::uint64_t count = 1;
    if (!trim(count_text).empty()) {
        const auto number = parse_number(trim(count_text));
        if (!number || *number == 0 || *number > max_steps) {
            return std::unexpected(AnyError(MessageError(fmt::format("stepi takes a count from 1 to {}", max_steps))));
        }
        count = *number;
    }
    const TileAccess tile = access();
    VYX_RETURN_IF_ERROR(tile.require_stopped());
    for (std::uint64_t k = 0; k < count; ++k) {
        VYX_ASSIGN_OR_RETURN(auto trapped, step_one(tile));
        if (trapped) {
            break;
        }
    }
    VYX_ASSIGN_OR_RETURN(auto stop, read_stop(tile));
    auto word = tile.read_word(*stop.pc);
    std::string text = stop_text(stop);
    json object = stop_json(stop);
    if (word) {
        text += fmt::format("\n{:#010x}:  {}", *stop.pc, tile_isa::disassemble(*word, *stop.pc));
        object["instruction"] = tile_isa::disassemble(*word, *stop.pc);
    }
    return done(text, object);
}

// Each entry is restored through its own accessor, for its own tile and context. A running context
// is stopped first, and the original word is written back only once it has stopped. Entries that
// fail at any step are kept in `inserted_`, so a later `close` can retry them.
Result<void> Session::remove_inserted() {
    // Every word is put back that can be; the first failure is reported and
    // the rest stay listed for `close`.
    std::optional<AnyError> first;
    std::vector<Inserted> left;
    for (const Inserted& entry : inserted_) {
        const TileAccess tile(device_, entry.physical, entry.context);
        auto state = tile.state();
        Result<void> put_back = state ? Result<void>{} : Result<void>(std::unexpected(state.error()));
        if (state && !is_stopped(*state)) {
            put_back = tile.request_stop(true);
            if (put_back) {
                put_back = wait_stopped(tile, stop_timeout);
            }
        }
        if (put_back) {
            put_back = tile.write_word(entry.address, entry.original);
        }
        if (!put_back) {
            left.push_back(entry);
            if (!first) {
                first = put_back.error();
            }
        }
    }
    inserted_ = std::move(left);
    if (first) {
        return std::unexpected(*first);
    }
    return {};
}

// Ending the session only has to restore the breakpoint words still in tile memory.
Result<void> Session::close() { return remove_inserted(); }

// The steps run in a fixed order. First the context steps off a breakpoint at pc. Then trap words
// are written for this tile and context's breakpoints, and the context is released and polled
// until it stops. Finally the original words are restored. Any failure after the first trap word
// is written restores whatever was inserted before returning, so tile memory never keeps a trap
// once the command has finished.
Result<CommandResult> Session::resume() {
    const TileAccess tile = access();
    VYX_RETURN_IF_ERROR(tile.require_stopped());
    VYX_ASSIGN_OR_RETURN(auto pc, tile.pc());
    auto ours = [&](const Breakpoint& b) { return b.physical == tile.tile() && b.context == tile.context(); };
    // Off a breakpoint first, with its own word, so that it is not hit again at once.
    for (const Breakpoint& breakpoint : breakpoints_) {
        if (ours(breakpoint) && breakpoint.address == pc) {
            // Memory at pc still holds the original word here, because every earlier `continue`
            // restored its traps. If that step lands on a Trap or Halt, the context is only
            // reported and not released.
            VYX_ASSIGN_OR_RETURN(auto trapped, step_one(tile));
            if (trapped) {
                return where();
            }
            break;
        }
    }
    auto trap = tile_isa::encode_trap(static_cast<std::int64_t>(breakpoint_exception));
    if (!trap) {
        return std::unexpected(AnyError(trap.error()));
    }
    for (const Breakpoint& breakpoint : breakpoints_) {
        if (!ours(breakpoint)) {
            continue;
        }
        auto original = tile.read_word(breakpoint.address);
        if (!original) {
            auto removed = remove_inserted();
            return std::unexpected(original.error());
        }
        // The entry is recorded before the trap is written. If the write then fails,
        // `remove_inserted` still puts the original word back at that address.
        inserted_.push_back({breakpoint.physical, breakpoint.context, breakpoint.address, *original});
        if (auto patched = tile.write_word(breakpoint.address, *trap); !patched) {
            auto removed = remove_inserted();
            return std::unexpected(patched.error());
        }
    }
    if (auto go = tile.release(); !go) {
        auto removed = remove_inserted();
        return std::unexpected(go.error());
    }
    // Wait on the node's clock for the stop, a Ctrl-C or the deadline.
    vyx_driver::NodeInterface& node = device_.node();
    const auto deadline = node.now() + options_.continue_timeout;
    std::string reason = "stopped";
    while (true) {
        auto state = tile.state();
        if (!state) {
            auto removed = remove_inserted();
            return std::unexpected(state.error());
        }
        // Stopped, or inactive again (a context stopped while inactive and released).
        if (is_stopped(*state) || *state == state_inactive) {
            break;
        }
        // `exchange(false)` consumes a pending Ctrl-C so that it interrupts only this continue.
        // `end_` is only read, so once set it interrupts every continue.
        const bool interrupted = (interrupt_ != nullptr && interrupt_->exchange(false)) || (end_ != nullptr && *end_);
        if (interrupted || node.now() >= deadline) {
            reason = interrupted ? "interrupted" : "timeout";
            auto stopped = tile.request_stop(true);
            if (stopped) {
                stopped = wait_stopped(tile, stop_timeout);
            }
            if (!stopped) {
                auto removed = remove_inserted();
                return std::unexpected(stopped.error());
            }
            break;
        }
        // The wait sleeps for `poll_interval` between state reads, unlike `wait_stopped`, which
        // reads the state without pausing.
        node.sleep_for(options_.poll_interval);
    }
    // The original words are restored before the stop is read and reported. If that fails, the
    // command fails, and the unrestored entries stay for `close`.
    VYX_RETURN_IF_ERROR(remove_inserted());
    VYX_ASSIGN_OR_RETURN(auto stop, read_stop(tile));
    json object = stop_json(stop);
    std::string text;
    for (const Breakpoint& breakpoint : breakpoints_) {
        // A stop is credited to a breakpoint only when no interrupt or timeout occurred and the
        // stopped pc equals the address of one of this tile and context's breakpoints.
        if (reason == "stopped" && ours(breakpoint) && stop.pc && breakpoint.address == *stop.pc) {
            reason = "breakpoint";
            object["breakpoint"] = breakpoint.number;
            text = fmt::format("Breakpoint {}, ", breakpoint.number);
        }
    }
    object["reason"] = reason;
    text += stop_text(stop);
    CommandResult result = done(text, object);
    // A timeout still reports where the context was stopped, but marks the result as failed and
    // puts the timeout message ahead of the stop text.
    if (reason == "timeout") {
        result.ok = false;
        const std::string message = fmt::format(
            "still running after {} s; interrupted", std::chrono::duration<double>(options_.continue_timeout).count());
        result.text = "error: " + message + "\n" + text;
        result.json["error"] = message;
    }
    return result;
}

}  // namespace vyx_debug
