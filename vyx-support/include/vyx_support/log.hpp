// The structured log facade: level, message, named fields and the emitting
// module as target. No sink is installed by default, and with none installed
// an event costs one load and a branch: fields are only formatted for a sink
// that wants the event.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyx_support/error.hpp"

namespace vyx_support::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

struct Field {
    template <typename T>
    Field(std::string_view field_name, const T& field_value)
        : name(field_name), value(fmt::format("{}", field_value)) {}

    std::string_view name;
    std::string value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the named field, or nullptr.
    const std::string* field(std::string_view name) const;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it); events below `level`
// are dropped before they are built.
void set_sink(Sink* sink, Level level = Level::Trace);
bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Keeps every event; for tests.
class CapturingSink final : public Sink {
public:
    void write(const Event& event) override { events.push_back(event); }
    std::vector<Event> events;
};

// Installs a sink for the lifetime of the guard and restores the previous one.
class ScopedSink {
public:
    explicit ScopedSink(Sink& sink, Level level = Level::Trace);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    Sink* previous_;
    Level previous_level_;
};

// An environment variable of the log set to a value it does not know.
class LogSettingError final : public Error {
public:
    LogSettingError(std::string variable, std::string value)
        : variable_(std::move(variable)), value_(std::move(value)) {}
    // "unknown VYX_LOG value 'loud' (expected trace, debug, info, warn or error)"
    std::string message() const override;
    const std::string& variable() const { return variable_; }
    const std::string& value() const { return value_; }

private:
    std::string variable_;
    std::string value_;
};

// One event as a line without its newline: "LEVEL target: message" and
// " name=value" per field, a value in double quotes (logfmt style, quote and
// backslash escaped by a backslash) when it is empty or holds a blank, a
// quote, a backslash, '=' or a control character.
std::string format_text(const Event& event);
// One event as a one-line JSON object:
// {"level":"INFO","target":"...","message":"...","fields":{"name":"value",...}}
std::string format_json(const Event& event);

// What a program's environment asks of the log: the values of VYX_LOG and
// VYX_LOG_FORMAT, nullptr for a variable that is unset. The program's `main`
// reads them; the library never looks at the environment.
struct LogSettings {
    const char* level = nullptr;   // VYX_LOG: trace, debug, info, warn or error
    const char* format = nullptr;  // VYX_LOG_FORMAT: text (the default) or json
};

// When `settings` names a level, installs a sink on standard error at that
// level, writing format_text lines or, with the json format, format_json
// lines. Returns whether it installed one; an unknown value of either setting
// is an error naming its variable and installs nothing.
std::expected<bool, LogSettingError> install_stderr_sink(const LogSettings& settings);

}  // namespace vyx_support::log

// Builds the event only when a sink wants it.
#define VYX_LOG(level, target, message, ...)                                        \
    do {                                                                            \
        if (::vyx_support::log::enabled(level)) {                                   \
            ::vyx_support::log::emit((level), (target), (message), {__VA_ARGS__});  \
        }                                                                           \
    } while (0)
