// Member lookups of the JSON report reader, and optional members for the
// writer. The reader remembers the first member that is missing or of the
// wrong type, named with where it sits ("tiles[].row"); later lookups then
// give nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyx_diag/tiles.hpp"
#include "vyx_exchange.hpp"
#include "vyx_support/utf8.hpp"

namespace vyx_diag {

class JsonFields {
public:
    using json = nlohmann::json;

    // The member, or null when it is missing or mistyped (a JSON null is
    // accepted for every type).
    const json* field(const json& object, const char* name, json::value_t type, const char* where = "") {
        if (!error_.empty()) {
            return nullptr;
        }
        const auto it = object.is_object() ? object.find(name) : object.end();
        const bool number_ok = type == json::value_t::number_float && it != object.end() && it->is_number();
        const bool unsigned_ok = type == json::value_t::number_unsigned && it != object.end() && it->is_number_unsigned();
        if (it == object.end() || (!number_ok && !unsigned_ok && it->type() != type && !it->is_null())) {
            error_ = fmt::format("{}{} is missing or has the wrong type", where, name);
            return nullptr;
        }
        return &*it;
    }
    std::optional<std::string> text(const json& object, const char* name, const char* where = "") {
        const json* value = field(object, name, json::value_t::string, where);
        return value == nullptr || value->is_null() ? std::nullopt : std::optional(value->get<std::string>());
    }
    std::optional<std::uint32_t> number(const json& object, const char* name, const char* where = "") {
        const json* value = field(object, name, json::value_t::number_unsigned, where);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        // Narrowed silently, 4294967596 would read as 300.
        if (value->get<std::uint64_t>() > UINT32_MAX) {
            error_ = fmt::format("{}{} is out of range", where, name);
            return std::nullopt;
        }
        return value->get<std::uint32_t>();
    }
    // A number; 0 when null.
    double real(const json& object, const char* name) {
        const json* value = field(object, name, json::value_t::number_float);
        return value == nullptr || value->is_null() ? 0.0 : value->get<double>();
    }

    // Remembers `message` unless an earlier failure is remembered.
    void fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
    }
    // The first failure; empty when there is none.
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

// A required member that is an array of at most `limit` entries; null
// when it is not, with the failure left in `fields`.
inline const nlohmann::json* bounded_array(const nlohmann::json& object, const char* name, std::size_t limit,
                                           JsonFields& fields, const char* where) {
    const nlohmann::json* array = fields.field(object, name, nlohmann::json::value_t::array, where);
    if (array == nullptr || array->is_null()) {
        if (array != nullptr) {
            fields.fail(fmt::format("{}{} is missing or has the wrong type", where, name));
        }
        return nullptr;
    }
    if (array->size() > limit) {
        fields.fail(fmt::format("{}{}: {} entries, at most {}", where, name, array->size(), limit));
        return nullptr;
    }
    return array;
}

// The place of a tile in a saved record (`where` its array, "tiles[]"):
// its logical and physical number, row and column, each read wide so that
// 65836 is not taken for tile 300, and refused off the floor plan. Nothing
// when it is not one, the failure left in `fields`.
inline std::optional<TilePlace> read_tile_place(const nlohmann::json& entry, JsonFields& fields, std::string_view where) {
    const std::string prefix = fmt::format("{}.", where);
    const std::uint32_t logical = fields.number(entry, "logical", prefix.c_str()).value_or(0);
    const std::uint32_t physical = fields.number(entry, "physical", prefix.c_str()).value_or(0);
    const std::uint32_t row = fields.number(entry, "row", prefix.c_str()).value_or(0);
    const std::uint32_t column = fields.number(entry, "column", prefix.c_str()).value_or(0);
    if (!fields.error().empty()) {
        return std::nullopt;
    }
    if (logical >= vyx_exchange::k7m0_tile_count || physical >= vyx_exchange::k7m0_tile_count ||
        row >= vyx_exchange::k7m0_rows || column >= vyx_exchange::k7m0_columns) {
        fields.fail(fmt::format("{}: tile {} (physical {}, row {}, column {}) is not on the floor plan", where, logical,
                                physical, row, column));
        return std::nullopt;
    }
    return TilePlace{static_cast<std::uint16_t>(logical), static_cast<std::uint16_t>(physical),
                     static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(column)};
}

// Whether the place read by read_tile_place is one place: its physical
// number is row x columns + column. When it is not, the failure is left in
// `fields` and the answer is false.
inline bool tile_place_agrees(const TilePlace& place, JsonFields& fields, std::string_view where) {
    const std::uint32_t at = std::uint32_t{place.row} * vyx_exchange::k7m0_columns + place.column;
    if (place.physical != at) {
        fields.fail(fmt::format("{}.physical: tile {} has physical {}, but row {} and column {} are physical {}", where,
                                place.logical, place.physical, place.row, place.column, at));
        return false;
    }
    return true;
}

// Text for the report: paths and what the device said are bytes, JSON
// strings are UTF-8, so ill-formed bytes become U+FFFD.
inline nlohmann::json text_json(std::string_view bytes) { return vyx_support::utf8_lossy(bytes); }

// The text, or null when it is unset.
inline nlohmann::json optional_json(const std::optional<std::string>& value) {
    return value ? text_json(*value) : nlohmann::json(nullptr);
}

// The value, or null when it is unset.
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace vyx_diag
