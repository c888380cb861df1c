// Initialization through the ICU mailbox, configuration replay, clearing the
// HSP registers and the autoloader wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;
using Access = FakeNode::Access;

class InitializeTest : public testing::FakeDeviceTest {};

// The six requests are, in order: stop monitoring, the ICU mailbox exchange, start monitoring,
// accumulate errors, notify reset and set secondary ID. The call counts in
// AFailingRequestEndsTheSequenceThere confirm this order. The mailbox carries one reset request,
// and the default FakeNode reply is accepted.
TEST_F(InitializeTest, RunsTheRequestsInOrderAroundTheIcuReset) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped(sink);
    ASSERT_TRUE(device->initialize().has_value());
    EXPECT_THAT(node.calls, ElementsAre("ioctl 0xed22 fd 7", "ioctl 0xc008ed1f fd 7", "ioctl 0xed23 fd 7",
                                        "ioctl 0xed24 fd 7", "ioctl 0x4004ed2d fd 7", "ioctl 0x4008ed2f fd 7"));
    EXPECT_THAT(node.mailbox_requests, ElementsAre(vyx_hw::MailboxMessage{{0x4078020E, 0, 0, 0, 0}}));
    EXPECT_THAT(node.secondary_ids, ElementsAre(0u));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].message, "initializing VYX device");
    EXPECT_EQ(sink.events[1].message, "VYX device initialized");
}

// This reply differs from the default only in its first word and is refused. The call list ends at
// the mailbox, so start monitoring never follows the stop.
TEST_F(InitializeTest, UnexpectedResetReplyLeavesMonitoringStopped) {
    node.mailbox_reply = vyx_hw::MailboxMessage{{0x4079020E, 0, 0, 0, 0}};
    auto done = device->initialize();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "invalid device data: unexpected ICU reset response");
    EXPECT_THAT(node.calls, ElementsAre("ioctl 0xed22 fd 7", "ioctl 0xc008ed1f fd 7"));
}

// Each pass fails one request with EPERM. The message is that step's name followed by the system
// error text and its number.
TEST_F(InitializeTest, AFailingRequestEndsTheSequenceThere) {
    struct Case {
        unsigned long request;
        const char* message;
        std::size_t calls;
    };
    for (const Case& c : {Case{vyx_hw::IOCTL_STOP_MONITORING, "stop monitoring: Operation not permitted (os error 1)", 1},
                          Case{vyx_hw::IOCTL_ICU_MAILBOX, "ICU mailbox transaction: Operation not permitted (os error 1)", 2},
                          Case{vyx_hw::IOCTL_START_MONITORING, "start monitoring: Operation not permitted (os error 1)", 3},
                          Case{vyx_hw::IOCTL_ACCUMULATE_ERRORS, "accumulate errors: Operation not permitted (os error 1)", 4},
                          Case{vyx_hw::IOCTL_NOTIFY_RESET, "notify reset: Operation not permitted (os error 1)", 5},
                          Case{vyx_hw::IOCTL_SET_SECONDARY_VYX_ID,
                               "set secondary VYX ID: Operation not permitted (os error 1)", 6}}) {
        // All passes share one node, so its call list is emptied and the failure map replaced;
        // only this pass's request fails.
        node.calls.clear();
        node.ioctl_errno = {{c.request, EPERM}};
        auto done = device->initialize();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), c.message);
        // The failing request is itself counted, because FakeNode records a call before it
        // consults ioctl_errno. The count therefore equals the request's position in the sequence,
        // e.g. 3 for start monitoring.
        EXPECT_EQ(node.calls.size(), c.calls) << c.message;
    }
}

// A configuration image from (offset, value) records, with a chosen count.
std::vector<std::uint8_t> image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records,
                                std::optional<std::uint32_t> count = std::nullopt) {
    std::vector<vyx_hw::ConfigWrite> writes;
    for (const auto& [offset, value] : records) {
        writes.push_back({offset, value});
    }
    std::vector<std::uint8_t> bytes = vyx_hw::encode_config_image(writes);
    // The count is overwritten after encoding, so a test can make it disagree with the records,
    // e.g. a count of 2 with one record.
    if (count) {
        vyx_support::store_le32(bytes.data() + vyx_hw::CONFIG_IMAGE_COUNT, *count);
    }
    return bytes;
}

class ReplayTest : public testing::FakeDeviceTest {
protected:
    void SetUp() override {
        FakeDeviceTest::SetUp();
        // The sink is installed when the fixture is constructed, before SetUp. Whatever the base
        // setup logs is dropped here, so each test sees only the events of its own calls.
        sink.events.clear();
    }

    vyx_support::log::CapturingSink sink;
    // Declared after `sink`, so it is built once `sink` exists and destroyed before it.
    vyx_support::log::ScopedSink scoped{sink};
};

// Even with no records, 0x302C and then 0x3030 are each set to 0 and read back to check the clear.
// The replay logs its record count, then the number of skipped HSP writes at debug level.
TEST_F(ReplayTest, EmptyImageStillClearsBothHspRegisters) {
    ASSERT_TRUE(device->replay_configuration(image({})).has_value());
    EXPECT_THAT(node.accesses, ElementsAre(Access{true, 0x302C, 0}, Access{false, 0x302C, 0},
                                           Access{true, 0x3030, 0}, Access{false, 0x3030, 0}));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].message, "replaying device configuration");
    EXPECT_EQ(*sink.events[0].field("register_writes"), "0");
    EXPECT_EQ(sink.events[1].message, "discarded captured HSP protocol writes");
    EXPECT_EQ(sink.events[1].level, vyx_support::log::Level::Debug);
    EXPECT_EQ(*sink.events[1].field("skipped_host_sync_writes"), "0");
}

// Records for 0x302C and 0x3030 are not written. The other records go out in image order, and the
// two HSP registers are cleared last. The two dropped records appear as skipped_host_sync_writes
// 2.
TEST_F(ReplayTest, WritesRecordsInOrderAndSkipsHspRegisters) {
    ASSERT_TRUE(device->replay_configuration(image({{0x302C, 7}, {0x1000, 0xAB}, {0x3030, 9}, {0x1004, 0xCD}}))
                    .has_value());
    EXPECT_THAT(node.stores(), ElementsAre(Access{true, 0x1000, 0xAB}, Access{true, 0x1004, 0xCD},
                                           Access{true, 0x302C, 0}, Access{true, 0x3030, 0}));
    EXPECT_EQ(*sink.events.back().field("skipped_host_sync_writes"), "2");
}

// Header faults (one byte short, byte 7 changed) fail before any log event. Length faults (28
// bytes, a count of 2 for one record, a count of 0xFFFFFFFF) fail after the first event. No case
// touches a register, so the whole image is checked before the first write.
TEST_F(ReplayTest, MalformedImagesFailBeforeAnyWrite) {
    std::vector<std::uint8_t> short_image = image({});
    short_image.pop_back();
    std::vector<std::uint8_t> no_nul = image({});
    no_nul[7] = '!';
    std::vector<std::uint8_t> extra = image({{0x1000, 1}});
    extra.resize(28);
    std::vector<std::uint8_t> missing = image({{0x1000, 1}}, 2);
    std::vector<std::uint8_t> huge_count = image({}, 0xFFFFFFFF);
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* message;
        std::size_t events;
    };
    for (const Case& c : {Case{short_image, "invalid device data: bad configuration image", 0},
                          Case{no_nul, "invalid device data: bad configuration image", 0},
                          Case{extra, "invalid device data: bad configuration image size", 1},
                          Case{missing, "invalid device data: bad configuration image size", 1},
                          Case{huge_count, "invalid device data: bad configuration image size", 1}}) {
        sink.events.clear();
        auto done = device->replay_configuration(c.bytes);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), c.message);
        EXPECT_EQ(sink.events.size(), c.events) << c.message;
        EXPECT_TRUE(node.accesses.empty());
    }
}

// The bad record is refused only when reached. The record before it stays written, while the
// record after it and the HSP clears never happen.
TEST_F(ReplayTest, BadRecordOffsetStopsTheReplayKeepingEarlierWrites) {
    auto done = device->replay_configuration(image({{0x1000, 1}, {0x1002, 2}, {0x1004, 3}}));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "invalid device data: configuration offset 0x1002");
    EXPECT_THAT(node.accesses, ElementsAre(Access{true, 0x1000, 1}));
}

// A one-value script makes every read of 0x302C return 5, since the last scripted value repeats.
// The failure comes after a single read. Only the lower 16 bits appear in the message, as the
// second check shows with 0xFFFF0003 reported as 3.
TEST_F(ReplayTest, HspRegisterThatDoesNotClearFails) {
    node.load_script[0x302C] = {5};
    auto done = device->replay_configuration(image({}));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "invalid device data: HSP register 0x302c did not clear: observed 5");
    // 0x3030 is not touched once 0x302C failed.
    EXPECT_THAT(node.accesses, ElementsAre(Access{true, 0x302C, 0}, Access{false, 0x302C, 5}));

    node.accesses.clear();
    node.load_script = {{0x3030, {0xFFFF0003}}};
    auto second = device->clear_host_sync_marks();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "invalid device data: HSP register 0x3030 did not clear: observed 3");
}

// 0xABCD0000 has a zero lower half, which counts as cleared.
TEST_F(ReplayTest, UpperHalfOfAnHspRegisterDoesNotMatter) {
    node.load_script[0x302C] = {0xABCD0000};
    EXPECT_TRUE(device->clear_host_sync_marks().has_value());
}

class AutoloaderTest : public testing::FakeDeviceTest {};

// Only bit 8 (0x100) marks the autoloader busy: here every other bit is set and it still counts as
// idle. The register is read before any deadline check, so a zero timeout succeeds without
// sleeping.
TEST_F(AutoloaderTest, IdleAutoloaderSucceedsAtOnceEvenWithZeroTimeout) {
    node.reg(0x2068) = 0xFFFFFEFF;
    ASSERT_TRUE(device->wait_autoloader(std::chrono::nanoseconds(0)).has_value());
    EXPECT_EQ(node.accesses.size(), 1u);
    EXPECT_EQ(node.sleeps, 0u);
}

// Three busy reads come before the idle one, with one sleep after each busy read.
TEST_F(AutoloaderTest, PollsEvery100MicrosecondsUntilIdle) {
    node.load_script[0x2068] = {0x100, 0x100, 0x100, 0x0};
    ASSERT_TRUE(device->wait_autoloader(std::chrono::seconds(2)).has_value());
    EXPECT_EQ(node.sleeps, 3u);
}

// The fake clock advances by each sleep and by 1 µs per reading. The wait therefore ends at its 2
// s deadline, overshooting by under a millisecond, and the error is of the Timeout kind.
TEST_F(AutoloaderTest, BusyAutoloaderTimesOutAtTheDeadline) {
    node.reg(0x2068) = 0x100;
    const auto start = node.clock;
    auto done = device->wait_autoloader(std::chrono::seconds(2));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "device timeout: hardware autoloader");
    EXPECT_TRUE(done.error().is<DriverError::Timeout>());
    EXPECT_GE(node.clock - start, std::chrono::seconds(2));
    EXPECT_LT(node.clock - start, std::chrono::seconds(2) + std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace vyx_driver
