/*
 * Routes structured log events to one process-wide sink. emit drops an event when no sink is
 * installed or its level is below the installed one; otherwise it copies the message and fields
 * into an Event and hands it to the sink. An event renders either as a text line with logfmt-style
 * name=value fields or as one JSON object per line. install_stderr_sink parses the level and
 * format strings and installs one of two static stderr sinks. ScopedSink installs a sink for its
 * lifetime and then restores the previous one.
 */
#include "vyx_support/log.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace vyx_support::log {

namespace {

// The one mutable global of the code base: the installed sink and its level.
struct State {
    // Null turns logging off whatever the level.
    Sink* sink = nullptr;
    Level level = Level::Trace;
};
State state;

class StderrSink final : public Sink {
public:
    explicit StderrSink(bool json) : json_(json) {}
    void write(const Event& event) override {
        std::string line = json_ ? format_json(event) : format_text(event);
        line.push_back('\n');
        // The whole line, break included, is built before a single fputs to stderr.
        std::fputs(line.c_str(), stderr);
    }

private:
    bool json_;
};

// A value is quoted when it is empty or holds a space, quote, equals sign, backslash, control byte
// or DEL, any of which would break name=value parsing. Bytes from 0x80 upward pass unquoted.
bool needs_quotes(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    for (char c : value) {
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string logfmt_quoted(std::string_view value) {
    std::string text = "\"";
    for (char c : value) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        default:
            // Other control bytes and DEL become \x with two lower-case hex digits, so byte 0x1b
            // prints as \x1b.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                text += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            } else {
                text.push_back(c);
            }
        }
    }
    text.push_back('"');
    return text;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    // Reached only for a value outside the five named levels.
    return "?";
}

// A linear search that returns the first field with the name and null when none matches; a later
// duplicate is never returned.
const std::string* Event::field(std::string_view name) const {
    for (const auto& [field_name, value] : fields) {
        if (field_name == name) {
            return &value;
        }
    }
    return nullptr;
}

void set_sink(Sink* sink, Level level) {
    state.sink = sink;
    state.level = level;
}

bool enabled(Level level) { return state.sink != nullptr && level >= state.level; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Copying the message and fields happens only for an event that will be written.
    if (!enabled(level)) {
        return;
    }
    Event event{level, target, std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const Field& field : fields) {
        event.fields.emplace_back(std::string(field.name), field.value);
    }
    state.sink->write(event);
}

// The previous sink and level are captured before installing, so nested scopes restore in the
// reverse order of their creation.
ScopedSink::ScopedSink(Sink& sink, Level level) : previous_(state.sink), previous_level_(state.level) {
    set_sink(&sink, level);
}

ScopedSink::~ScopedSink() { set_sink(previous_, previous_level_); }

std::string LogSettingError::message() const {
    if (variable_ == "VYX_LOG_FORMAT") {
        return fmt::format("unknown {} value '{}' (expected text or json)", variable_, value_);
    }
    return fmt::format("unknown {} value '{}' (expected trace, debug, info, warn or error)", variable_, value_);
}

std::string format_text(const Event& event) {
    // "{:5}" pads the level name to five columns, so "INFO" and "DEBUG" align. For example: "INFO
    // net: up port=80".
    std::string line = fmt::format("{:5} {}: {}", level_name(event.level), event.target, event.message);
    for (const auto& [name, value] : event.fields) {
        line += fmt::format(" {}={}", name, needs_quotes(value) ? logfmt_quoted(value) : value);
    }
    return line;
}

std::string format_json(const Event& event) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [name, value] : event.fields) {
        // Assigning by name keeps one entry per name: a repeated field overwrites the earlier
        // value, and ordered_json keeps the first position.
        fields[name] = value;
    }
    const nlohmann::ordered_json object = {
        {"level", level_name(event.level)},
        {"target", event.target},
        {"message", event.message},
        {"fields", std::move(fields)},
    };
    // Bytes that are not UTF-8 become U+FFFD instead of failing the event.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<bool, LogSettingError> install_stderr_sink(const LogSettings& settings) {
    const char* value = settings.level;
    const char* format = settings.format;
    bool json = false;
    // The format is checked before the level, so a bad format value is reported even when no level
    // is given. An unset format means text.
    if (format != nullptr) {
        const std::string_view text(format);
        if (text == "json") {
            json = true;
        } else if (text != "text") {
            return std::unexpected(LogSettingError("VYX_LOG_FORMAT", format));
        }
    }
    // With no level, no sink is installed and the result is false; true means a sink was
    // installed.
    if (value == nullptr) {
        return false;
    }
    const std::string_view text(value);
    Level level;
    if (text == "trace") {
        level = Level::Trace;
    } else if (text == "debug") {
        level = Level::Debug;
    } else if (text == "info") {
        level = Level::Info;
    } else if (text == "warn") {
        level = Level::Warn;
    } else if (text == "error") {
        level = Level::Error;
    } else {
        return std::unexpected(LogSettingError("VYX_LOG", value));
    }
    // Function-local statics give both sinks program lifetime, so the pointer passed to set_sink
    // stays valid after return.
    static StderrSink text_sink(false);
    static StderrSink json_sink(true);
    set_sink(json ? &json_sink : &text_sink, level);
    return true;
}

}  // namespace vyx_support::log
