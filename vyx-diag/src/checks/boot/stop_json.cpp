// The "stop" member of a tile in the JSON report: where the tile stands in
// the application's debug maps and the words around its pc. Optional, so
// reports without it read as before.
#include <fmt/format.h>

#include "checks/boot/boot.hpp"
#include "json_fields.hpp"

namespace vyx_diag {

using nlohmann::json;

// Converts a tile's StopSite to and from its JSON form. to_json writes every member, unset
// optionals included, plus two derived values, location and each word's corrupted flag;
// stop_from_json reads neither of them back. stop_from_json requires every key to be present,
// accepts null for any of them, and reports only the first bad member it meets, naming its path
// under tiles[].stop.
void to_json(json& out, const StopSite& stop) {
    json words = json::array();
    for (const StopWord& word : stop.words) {
        words.push_back({{"address", word.address},
                         {"word", optional_json(word.word)},
                         {"expected", optional_json(word.expected)},
                         {"corrupted", word.corrupted()},
                         {"disassembly", optional_json(word.disassembly)},
                         {"expected_disassembly", optional_json(word.expected_disassembly)}});
    }
    out = json{{"location", text_json(stop.location())},
               {"region", optional_json(stop.region)},
               {"symbol", optional_json(stop.symbol)},
               {"offset", stop.offset},
               {"words", std::move(words)},
               {"error", optional_json(stop.error)}};
}

std::expected<StopSite, vyx_support::MessageError> stop_from_json(const json& in) {
    std::string bad;
    // Every lookup goes through member. Once bad is set, later lookups return nullptr without
    // searching, so the first error is the one kept. A present null reads as absent; a missing
    // key, or a value failing the is predicate, sets bad.
    auto member = [&](const json& object, const char* name, bool (json::*is)() const, const char* where) -> const json* {
        if (!bad.empty()) {
            return nullptr;
        }
        const auto it = object.find(name);
        if (it == object.end() || !(it->is_null() || ((*it).*is)())) {
            bad = fmt::format("tiles[].stop.{}{} is missing or has the wrong type", where, name);
            return nullptr;
        }
        return it->is_null() ? nullptr : &*it;
    };
    auto text = [&](const json& object, const char* name, const char* where = "") -> std::optional<std::string> {
        const json* value = member(object, name, &json::is_string, where);
        return value ? std::optional(value->get<std::string>()) : std::nullopt;
    };
    auto word = [&](const json& object, const char* name, const char* where = "") -> std::optional<std::uint32_t> {
        // Only unsigned integers pass; a negative or fractional number counts as the wrong type.
        const json* value = member(object, name, &json::is_number_unsigned, where);
        return value ? std::optional(value->get<std::uint32_t>()) : std::nullopt;
    };
    if (!in.is_object()) {
        return std::unexpected(vyx_support::MessageError("tiles[].stop is not an object"));
    }
    StopSite stop;
    stop.region = text(in, "region");
    stop.symbol = text(in, "symbol");
    // A null offset reads as 0.
    stop.offset = word(in, "offset").value_or(0);
    stop.error = text(in, "error");
    // Words are read only when the array is present and not null. A non-object entry stops the
    // loop. A bad member inside an entry lets the loop run on, but with its lookups turned off.
    if (const json* words = member(in, "words", &json::is_array, ""); words != nullptr) {
        for (const json& entry : *words) {
            if (!entry.is_object()) {
                bad = "tiles[].stop.words[] is not an object";
                break;
            }
            StopWord w;
            w.address = word(entry, "address", "words[].").value_or(0);
            w.word = word(entry, "word", "words[].");
            w.expected = word(entry, "expected", "words[].");
            w.disassembly = text(entry, "disassembly", "words[].");
            w.expected_disassembly = text(entry, "expected_disassembly", "words[].");
            stop.words.push_back(std::move(w));
        }
    }
    if (!bad.empty()) {
        return std::unexpected(vyx_support::MessageError(std::move(bad)));
    }
    return stop;
}

}  // namespace vyx_diag
