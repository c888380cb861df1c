/*
 * Tests the logging macro, the sinks and the two formatters. VYX_LOG hands an event, with its
 * level, target, message and named fields, to the installed sink. ScopedSink installs a sink for
 * one block, with an optional minimum level, and enabled reports whether a level would be
 * delivered. Counted is formatted by a formatter that bumps a counter, which proves that fields
 * become text only when an event is kept. format_text and format_json render an Event, and
 * install_stderr_sink picks the level and format from two setting strings.
 */
#include <gtest/gtest.h>

#include "vyx_support.hpp"

namespace {

namespace log = vyx_support::log;

// formats points at the test's counter; the formatter below increments it and always prints 1.
struct Counted {
    int* formats;
};

}  // namespace

// The specialization sits in namespace fmt, outside the anonymous namespace, as an explicit
// specialization must. Inheriting formatter<int> supplies the parsing of format specs.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& value, fmt::format_context& ctx) const {
        ++*value.formats;
        return fmt::formatter<int>::format(1, ctx);
    }
};

namespace {

TEST(Log, CapturesLevelTargetMessageAndFields) {
    log::CapturingSink sink;
    log::ScopedSink guard(sink);
    VYX_LOG(log::Level::Info, "vyx_driver", "opening VYX device", {"path", "/dev/vyx0"}, {"tiles", 1472});
    ASSERT_EQ(sink.events.size(), 1u);
    const log::Event& event = sink.events[0];
    EXPECT_EQ(event.level, log::Level::Info);
    EXPECT_EQ(event.target, "vyx_driver");
    EXPECT_EQ(event.message, "opening VYX device");
    ASSERT_NE(event.field("tiles"), nullptr);
    // A non-string field value is stored as its formatted text: 1472 becomes "1472".
    EXPECT_EQ(*event.field("tiles"), "1472");
    EXPECT_EQ(*event.field("path"), "/dev/vyx0");
    EXPECT_EQ(event.field("missing"), nullptr);
}

TEST(Log, WithoutSinkOrBelowLevelFieldsAreNeverFormatted) {
    int formats = 0;
    // No sink is installed at this point, so this Error event is dropped without formatting its
    // field.
    VYX_LOG(log::Level::Error, "vyx_elf", "dropped", {"value", Counted{&formats}});
    log::CapturingSink sink;
    {
        log::ScopedSink guard(sink, log::Level::Warn);
        VYX_LOG(log::Level::Debug, "vyx_elf", "dropped", {"value", Counted{&formats}});
        VYX_LOG(log::Level::Warn, "vyx_elf", "kept", {"value", Counted{&formats}});
    }
    // Only the Warn event, which passed the Warn threshold, formatted its field. The call with no
    // sink and the Debug call below the threshold left the counter alone.
    EXPECT_EQ(formats, 1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message, "kept");
    // Once the ScopedSink's block has ended, no sink delivers anything, so even Error is disabled.
    EXPECT_FALSE(log::enabled(log::Level::Error));
}

}  // namespace

namespace {

log::Event event_with(std::vector<std::pair<std::string, std::string>> fields) {
    return log::Event{log::Level::Info, "vyx_elf", "compiling kernel", std::move(fields)};
}

TEST(LogFormat, TextQuotesValuesThatWouldNotReadBackAsOneWord) {
    struct Case {
        std::string value;
        std::string rendered;
    };
    // A value is printed bare only when it reads back as one word. An empty value, a space, '=', a
    // quote, a backslash, a newline or a NUL forces double quotes with backslash escapes; NUL is
    // written as \x00.
    const Case cases[] = {
        {"/dev/vyx0", "/dev/vyx0"},
        {"0x4c000", "0x4c000"},
        {"device/static runtime.S", "\"device/static runtime.S\""},
        {"", "\"\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"two\nlines", "\"two\\nlines\""},
        {std::string("nul\0", 4), "\"nul\\x00\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log::format_text(event_with({{"source", c.value}})),
                  "INFO  vyx_elf: compiling kernel source=" + c.rendered)
            << c.value;
    }
    // With no fields, the line ends right after the message, with no trailing space.
    EXPECT_EQ(log::format_text(event_with({})), "INFO  vyx_elf: compiling kernel");
}

TEST(LogFormat, JsonIsOneObjectPerEventWithFieldsInOrder) {
    EXPECT_EQ(log::format_json(event_with({{"source", "a \"b\".S"}, {"name", "static_runtime"}})),
              R"({"level":"INFO","target":"vyx_elf","message":"compiling kernel",)"
              R"("fields":{"source":"a \"b\".S","name":"static_runtime"}})");
    EXPECT_EQ(log::format_json(event_with({})),
              R"({"level":"INFO","target":"vyx_elf","message":"compiling kernel","fields":{}})");
    // Bytes that are not UTF-8 never make the event fail.
    EXPECT_EQ(log::format_json(event_with({{"raw", "\xff"}})),
              "{\"level\":\"INFO\",\"target\":\"vyx_elf\",\"message\":\"compiling kernel\","
              "\"fields\":{\"raw\":\"\xef\xbf\xbd\"}}");
}

TEST(LogSettings, UnknownValuesAreErrorsNamingThemAndInstallNothing) {
    struct Case {
        const char* log;
        const char* format;
        std::string message;
    };
    // Level names are accepted only in lowercase, so "INFO" and the empty string fail. An unknown
    // level is reported even with a valid format, and an unknown format is reported even when no
    // level is set.
    const Case cases[] = {
        {"loud", nullptr, "unknown VYX_LOG value 'loud' (expected trace, debug, info, warn or error)"},
        {"INFO", nullptr, "unknown VYX_LOG value 'INFO' (expected trace, debug, info, warn or error)"},
        {"", nullptr, "unknown VYX_LOG value '' (expected trace, debug, info, warn or error)"},
        {"info", "xml", "unknown VYX_LOG_FORMAT value 'xml' (expected text or json)"},
        {nullptr, "xml", "unknown VYX_LOG_FORMAT value 'xml' (expected text or json)"},
    };
    for (const Case& c : cases) {
        const auto installed = log::install_stderr_sink({.level = c.log, .format = c.format});
        ASSERT_FALSE(installed.has_value()) << c.message;
        EXPECT_EQ(installed.error().message(), c.message);
        // Each failed call leaves logging off, so Error stays disabled after every case.
        EXPECT_FALSE(log::enabled(log::Level::Error));
    }
}

TEST(LogSettings, KnownValuesInstallAtTheirLevel) {
    {
        const auto installed = log::install_stderr_sink({.level = nullptr, .format = "json"});
        ASSERT_TRUE(installed.has_value());
        // With no level set, the call succeeds but yields false. The "warn" call below yields true
        // and enables Warn but not Info.
        EXPECT_FALSE(*installed);
    }
    const auto installed = log::install_stderr_sink({.level = "warn", .format = "json"});
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(*installed);
    EXPECT_TRUE(log::enabled(log::Level::Warn));
    EXPECT_FALSE(log::enabled(log::Level::Info));
    // Removes the sink so that later tests start with logging off.
    log::set_sink(nullptr);
}

}  // namespace
