#include <gtest/gtest.h>

#include "vyx_support.hpp"

namespace {

namespace log = vyx_support::log;

struct Counted {
    int* formats;
};

}  // namespace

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
    EXPECT_EQ(*event.field("tiles"), "1472");
    EXPECT_EQ(*event.field("path"), "/dev/vyx0");
    EXPECT_EQ(event.field("missing"), nullptr);
}

TEST(Log, WithoutSinkOrBelowLevelFieldsAreNeverFormatted) {
    int formats = 0;
    VYX_LOG(log::Level::Error, "vyx_elf", "dropped", {"value", Counted{&formats}});
    log::CapturingSink sink;
    {
        log::ScopedSink guard(sink, log::Level::Warn);
        VYX_LOG(log::Level::Debug, "vyx_elf", "dropped", {"value", Counted{&formats}});
        VYX_LOG(log::Level::Warn, "vyx_elf", "kept", {"value", Counted{&formats}});
    }
    EXPECT_EQ(formats, 1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message, "kept");
    EXPECT_FALSE(log::enabled(log::Level::Error));
}

}  // namespace
