// The error value of the vyx_elf module: one tagged variant with a fixed
// message per kind, wrapping the operating-system or ELF-reader error it came
// from where there is one.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_support/error.hpp"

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

class ElfError final : public vyx_support::Error {
public:
    // "I/O error: {}". `context`, when not empty, names the path the failure
    // concerns and is shown before the system's text.
    struct Io {
        vyx_support::OsError error;
        std::string context;
    };
    // "object error: {}"
    struct Object {
        ObjectError error;
    };
    // "JSON error: {}"
    struct Json {
        JsonError error;
    };
    // "tool failed: {}"
    struct Tool {
        std::string text;
    };
    // "link error: {}"
    struct Link {
        std::string text;
    };
    using Variant = std::variant<Io, Object, Json, Tool, Link>;
    enum class Kind { Io, Object, Json, Tool, Link };

    ElfError(Io io) : value_(std::move(io)) {}
    ElfError(Object object) : value_(std::move(object)) {}
    ElfError(Json json) : value_(std::move(json)) {}
    ElfError(Tool tool) : value_(std::move(tool)) {}
    ElfError(Link link) : value_(std::move(link)) {}
    // Operating-system and reader errors convert implicitly.
    ElfError(vyx_support::OsError error) : value_(Io{error, {}}) {}
    ElfError(ObjectError error) : value_(Object{std::move(error)}) {}

    static ElfError link(std::string text) { return ElfError(Link{std::move(text)}); }
    static ElfError tool(std::string text) { return ElfError(Tool{std::move(text)}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }

    std::string message() const override;
    const vyx_support::Error* cause() const override;

private:
    Variant value_;
};

}  // namespace vyx_elf
