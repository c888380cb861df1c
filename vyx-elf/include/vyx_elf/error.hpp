// The error value of the vyx_elf module: one tagged variant with a fixed
// message per kind, wrapping the operating-system or ELF-reader error it came
// from where there is one.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"

namespace vyx_elf {

// A failure of the ELF32 reader: a malformed header, table, string offset,
// relocation section or compressed section. The text says what was wrong.
class ObjectError final : public vyx_support::Error {
public:
    explicit ObjectError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }
    friend bool operator==(const ObjectError&, const ObjectError&) = default;

private:
    std::string text_;
};

// A failure of a JSON reader. Nothing in this module reads JSON; the kind
// exists so that callers can match on the complete set.
class JsonError final : public vyx_support::Error {
public:
    explicit JsonError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }
    friend bool operator==(const JsonError&, const JsonError&) = default;

private:
    std::string text_;
};

struct ElfErrorRows {
    using Io = vyx_support::Wrapped<"I/O error: {}", vyx_support::OsError>;
    using Object = vyx_support::Wrapped<"object error: {}", ObjectError>;
    using Json = vyx_support::Wrapped<"JSON error: {}", JsonError>;
    using Tool = vyx_support::Described<"tool failed: {}">;
    using Link = vyx_support::Described<"link error: {}">;
    using Variant = std::variant<Io, Object, Json, Tool, Link>;
};

class ElfError final : public vyx_support::ErrorTable<ElfErrorRows> {
public:
    enum class Kind { Io, Object, Json, Tool, Link };

    using ErrorTable::ErrorTable;
    // Operating-system errors convert implicitly.
    ElfError(vyx_support::OsError error) : ErrorTable(Io{std::move(error)}) {}

    static ElfError link(std::string text) { return ElfError(Link{std::move(text)}); }
    static ElfError tool(std::string text) { return ElfError(Tool{std::move(text)}); }

    Kind kind() const { return static_cast<Kind>(index()); }
    const Variant& value() const { return variant(); }
};

}  // namespace vyx_elf
