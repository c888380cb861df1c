// Host synchronization marks: range and register tests, the write and its
// completing read, and the deadline poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;
using Access = FakeNode::Access;

class MarksTest : public testing::FakeDeviceTest {};

// set_mark targets 0x302C, while write_sync_mark takes the register as an argument. Each write is
// read back at once, and the read returns the value just written.
TEST_F(MarksTest, SetMarkWritesThenReadsTheHostSyncRegister) {
    ASSERT_TRUE(device->set_mark(0xFFFF).has_value());
    ASSERT_TRUE(device->write_sync_mark(0x3030, 2).has_value());
    EXPECT_THAT(node.accesses, ElementsAre(Access{true, 0x302C, 0xFFFF}, Access{false, 0x302C, 0xFFFF},
                                           Access{true, 0x3030, 2}, Access{false, 0x3030, 2}));
}

// Marks must fit in 16 bits (0xFFFF passes, 0x10000 fails), and 0x3034 is refused as a register.
// The range is checked first, and a refused mark makes no register access at all.
TEST_F(MarksTest, RejectedMarksWriteNothing) {
    struct Case {
        std::uint32_t reg;
        std::uint32_t mark;
        const char* message;
    };
    for (const Case& c : {Case{0x302C, 0x10000, "invalid device data: HSP mark out of range"},
                          Case{0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
                          // The range comes first.
                          Case{0x3034, 0x10000, "invalid device data: HSP mark out of range"}}) {
        auto done = device->write_sync_mark(c.reg, c.mark);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), c.message);
    }
    EXPECT_TRUE(node.accesses.empty());
}

// Only the lower 16 bits are compared, so 0xABCD0000 matches 0 on the first read and no sleep
// happens. The trace event reports the timeout in milliseconds: 10 s becomes 10000.
TEST_F(MarksTest, WaitEndsAfterOneReadWhenTheMarkIsThere) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped(sink);
    node.reg(0x302C) = 0xABCD0000;  // upper half ignored
    ASSERT_TRUE(device->wait_mark(0x302C, 0, std::chrono::seconds(10)).has_value());
    EXPECT_EQ(node.accesses.size(), 1u);
    EXPECT_EQ(node.sleeps, 0u);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].message, "waiting for HSP mark");
    EXPECT_EQ(sink.events[0].level, vyx_support::log::Level::Trace);
    EXPECT_EQ(*sink.events[0].field("register"), "0x302c");
    EXPECT_EQ(*sink.events[0].field("expected"), "0");
    EXPECT_EQ(*sink.events[0].field("timeout_ms"), "10000");
    EXPECT_EQ(sink.events[1].message, "observed HSP mark");
    EXPECT_EQ(*sink.events[1].field("register"), "0x302c");
    EXPECT_EQ(*sink.events[1].field("observed"), "0");
}

// Two reads of 1 come before the 7, hence two sleeps.
TEST_F(MarksTest, WaitPollsUntilTheDeviceAnswers) {
    node.load_script[0x3030] = {1, 1, 7};
    ASSERT_TRUE(device->wait_mark(0x3030, 7, std::chrono::seconds(10)).has_value());
    EXPECT_EQ(node.sleeps, 2u);
}

// 10 s of 100 µs sleeps makes 100000. The 1 µs that each clock reading adds moves the real count
// slightly off that, well within the 1000 tolerance.
TEST_F(MarksTest, StalledMarkTimesOutAfterTheDeadline) {
    node.reg(0x302C) = 1;
    const auto start = node.clock;
    auto done = device->wait_mark(0x302C, 0, std::chrono::seconds(10));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "device timeout: HSP register 0x302c: expected 0, observed 1");
    EXPECT_GE(node.clock - start, std::chrono::seconds(10));
    // Polled every 100 µs.
    EXPECT_NEAR(static_cast<double>(node.sleeps), 100000.0, 1000.0);
}

// An expected value above 16 bits can never be observed, since 0x10000 reads as 0. The wait does
// not refuse it and simply times out.
TEST_F(MarksTest, UnreachableExpectationTimesOut) {
    node.reg(0x302C) = 0x10000;
    auto done = device->wait_mark(0x302C, 0x10000, std::chrono::milliseconds(1));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "device timeout: HSP register 0x302c: expected 65536, observed 0");
}

// Any register inside the window may be waited on. 0x80000 is refused as an offset before any
// read.
TEST_F(MarksTest, WaitOnAnyRegisterOfTheWindowButNotOutside) {
    node.reg(0x1000) = 4;
    EXPECT_TRUE(device->wait_mark(0x1000, 4, std::chrono::milliseconds(1)).has_value());
    auto done = device->wait_mark(0x80000, 0, std::chrono::milliseconds(1));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "invalid device data: configuration offset 0x80000");
}

}  // namespace
}  // namespace vyx_driver
