#include "vyx_support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vyx_support::log {

namespace {

// The one mutable global of the code base: the installed sink and its level.
struct State {
    Sink* sink = nullptr;
    Level level = Level::Trace;
};
State state;

class StderrSink final : public Sink {
public:
    void write(const Event& event) override {
        std::string line = fmt::format("{:5} {}: {}", level_name(event.level), event.target, event.message);
        for (const auto& [name, value] : event.fields) {
            line += fmt::format(" {}={}", name, value);
        }
        line.push_back('\n');
        std::fputs(line.c_str(), stderr);
    }
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "?";
}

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

ScopedSink::ScopedSink(Sink& sink, Level level) : previous_(state.sink), previous_level_(state.level) {
    set_sink(&sink, level);
}

ScopedSink::~ScopedSink() { set_sink(previous_, previous_level_); }

bool install_stderr_sink_from_env() {
    const char* value = std::getenv("VYX_LOG");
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
        return false;
    }
    static StderrSink sink;
    set_sink(&sink, level);
    return true;
}

}  // namespace vyx_support::log
