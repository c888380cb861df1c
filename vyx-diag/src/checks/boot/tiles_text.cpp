// The section's tiles as JSON text, written straight from the tile reports:
// the bytes the document's dump(2) gives for its tile objects, without
// building an object per tile. A report of several devices holds tens of
// thousands of tiles, and building, dumping and freeing their objects took
// most of the time the report took to write.
#include <iterator>

#include <fmt/format.h>

#include "checks/boot/boot.hpp"
#include "json_fields.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

thread_local TileTextDeferral* active_deferral = nullptr;

// About what one tile's object takes in the text, to size it at once.
constexpr std::size_t TILE_TEXT_BYTES = 400;

// A string member's text as the dump writes it; tiles mostly repeat the one
// before, so the last one is kept.
class StringText {
public:
    const std::string& of(const std::optional<std::string>& value) {
        if (!cached_ || value != last_) {
            last_ = value;
            text_ = optional_json(value).dump();
            cached_ = true;
        }
        return text_;
    }

private:
    bool cached_ = false;
    std::optional<std::string> last_;
    std::string text_;
};

void number(std::string& out, std::uint32_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void optional_number(std::string& out, const std::optional<std::uint32_t>& value) {
    if (value) {
        number(out, *value);
    } else {
        out += "null";
    }
}

// The array of `tiles` for a key indented by `indent` spaces, as dump(2)
// writes it there: members in the order of their names.
void write_tiles(std::string& out, const std::vector<TileReport>& tiles, std::size_t indent) {
    if (tiles.empty()) {
        out += "[]";
        return;
    }
    const std::string element(indent + 2, ' ');
    const std::string member(indent + 4, ' ');
    StringText error;
    StringText exception;
    StringText state;
    out += "[\n";
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const TileReport& tile = tiles[i];
        if (i != 0) {
            out += ",\n";
        }
        out += element;
        out += "{\n";
        bool first = true;
        // Starts the next member with its key, after the one before; the
        // value follows.
        auto key = [&](std::string_view name) -> std::string& {
            if (!first) {
                out += ",\n";
            }
            first = false;
            out += member;
            out += '"';
            out += name;
            out += "\": ";
            return out;
        };
        number(key("column"), tile.column);
        optional_number(key("context_state"), tile.context_state);
        key("error") += error.of(tile.error);
        key("exception") += exception.of(tile.exception);
        number(key("logical"), tile.logical);
        optional_number(key("pc"), tile.pc);
        number(key("physical"), tile.physical);
        number(key("row"), tile.row);
        key("state") += state.of(std::string(state_name(tile.state)));
        optional_number(key("status"), tile.status);
        if (tile.stop) {
            std::string& stop = key("stop");
            // Dumped alone its lines start at the margin; here they follow the member's.
            for (const char c : json(*tile.stop).dump(2)) {
                stop += c;
                if (c == '\n') {
                    stop += member;
                }
            }
        }
        out += '\n';
        out += element;
        out += '}';
    }
    out += '\n';
    out.append(indent, ' ');
    out += ']';
}

}  // namespace

TileTextDeferral::TileTextDeferral() : previous_(std::exchange(active_deferral, this)) {}

TileTextDeferral::~TileTextDeferral() { active_deferral = previous_; }

TileTextDeferral* TileTextDeferral::active() { return active_deferral; }

nlohmann::json TileTextDeferral::defer(const std::vector<TileReport>& tiles) {
    arrays_.push_back(&tiles);
    return fmt::format("\x01tiles {}", arrays_.size() - 1);
}

std::optional<std::string> TileTextDeferral::splice(const std::string& dumped) const {
    std::size_t tiles = 0;
    for (const auto* array : arrays_) {
        tiles += array->size();
    }
    std::string out;
    out.reserve(dumped.size() + TILE_TEXT_BYTES * tiles);
    std::size_t from = 0;
    for (std::size_t i = 0; i < arrays_.size(); ++i) {
        // A key and its string value: inside a string every quote is
        // escaped, so this can only be the token's own member.
        const std::string token = fmt::format("\"tiles\": \"\\u0001tiles {}\"", i);
        const std::size_t at = dumped.find(token, from);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t line = dumped.rfind('\n', at);
        const std::size_t indent = at - (line == std::string::npos ? 0 : line + 1);
        out.append(dumped, from, at - from);
        out += "\"tiles\": ";
        write_tiles(out, *arrays_[i], indent);
        from = at + token.size();
    }
    out.append(dumped, from);
    return out;
}

}  // namespace vyx_diag
