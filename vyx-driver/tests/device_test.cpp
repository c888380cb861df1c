// Device access: opening and releasing through the node, register access with
// its window test, the ioctl wrappers, the mailbox and the small helpers.
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyx_support/utf8.hpp"
#include "fake_node.hpp"
#include "vyx_driver.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;

// The fake hands out descriptor 7, which every later call string expects.
const std::string OPEN_CALL = fmt::format("open /dev/vyx0 0x{:x}", O_RDWR | O_CLOEXEC);
// 524288 bytes is 0x80000, the end of the window that check_offset accepts.
const std::string MAP_CALL = fmt::format("map window 524288 prot 0x{:x} flags 0x{:x} fd 7 offset 0",
                                         PROT_READ | PROT_WRITE, MAP_SHARED);

TEST(CheckOffset, AcceptsWholeRegistersInsideTheWindow) {
    struct Case {
        std::uint32_t offset;
        const char* error;  // nullptr: accepted
    };
    // Accepted offsets are multiples of 4 below 0x80000. 0x7FFFC is the last whole word, 0x2 is
    // not aligned, and 0x80000 is the first offset past the end.
    for (const Case& c : {Case{0, nullptr}, Case{0x7FFFC, nullptr}, Case{0x302C, nullptr},
                          Case{0x80000, "invalid device data: configuration offset 0x80000"},
                          Case{0x2, "invalid device data: configuration offset 0x2"},
                          Case{0xFFFFFFFF, "invalid device data: configuration offset 0xffffffff"}}) {
        auto checked = check_offset(c.offset);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << c.offset;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.offset;
            EXPECT_EQ(checked.error().message(), c.error);
            EXPECT_TRUE(checked.error().is<DriverError::Invalid>());
            // An Invalid error carries no cause, unlike the Io errors below.
            EXPECT_EQ(checked.error().cause(), nullptr);
        }
    }
}

TEST(ReadU32, ReadsLittleEndianInsideTheBytesOnly) {
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 3, 4, 5, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(read_u32(bytes, 6).value(), 0x12345678u);
    EXPECT_EQ(read_u32(bytes, 0).value(), 0x03020100u);
    // Offset 7 needs bytes 7 to 10, but only 0 to 9 exist. 10 and 11 start at or past the end.
    // SIZE_MAX must be refused even though offset + 4 wraps around.
    for (std::size_t offset : {std::size_t{7}, std::size_t{10}, std::size_t{11}, SIZE_MAX}) {
        auto read = read_u32(bytes, offset);
        ASSERT_FALSE(read.has_value()) << offset;
        EXPECT_EQ(read.error().message(), "invalid device data: truncated data");
    }
}

TEST(DriverErrorValue, IoShowsTheOperationAndTheOsErrorAsCause) {
    // io_error reads the current errno, so errno is set just before the call.
    errno = ENOENT;
    DriverError error = io_error("open VYX device");
    EXPECT_EQ(error.message(), "open VYX device: No such file or directory (os error 2)");
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), "No such file or directory (os error 2)");
    EXPECT_EQ(DriverError::timeout("hardware autoloader").message(), "device timeout: hardware autoloader");
    EXPECT_EQ(DriverError::timeout("x").cause(), nullptr);
}

TEST(BlockSignals, BlocksEverySignalInTheCallingThread) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    // Only the calling thread's mask is checked. It is put back at the end so later tests on this
    // thread keep their signals.
    ASSERT_TRUE(block_device_interrupt_signals().has_value());
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGINT), 1);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
    EXPECT_EQ(vyx_support::utf8_lossy("/dev/vyx0"), "/dev/vyx0");
    EXPECT_EQ(vyx_support::utf8_lossy("/dev/\xC3\xA9"), "/dev/\xC3\xA9");
    // 0xFF can never start a sequence, so it becomes one replacement and the next byte is read as
    // usual.
    EXPECT_EQ(vyx_support::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A broken three-byte sequence is one replacement; the byte that broke it is kept.
    EXPECT_EQ(vyx_support::utf8_lossy("\xE2\x82" "a"), "\xEF\xBF\xBD" "a");
    // Surrogates and overlong forms are ill-formed from their second byte.
    EXPECT_EQ(vyx_support::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // 0xC0 is outside the 0xC2 to 0xDF lead range, so it is replaced alone. The lone continuation
    // 0xAF gets its own replacement.
    EXPECT_EQ(vyx_support::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A well-formed four-byte sequence is copied through unchanged.
    EXPECT_EQ(vyx_support::utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(DeviceOpen, OpensMapsAttachesAndReleasesInReverse) {
    FakeNode node;
    vyx_support::log::CapturingSink sink;
    {
        vyx_support::log::ScopedSink scoped(sink);
        auto device = Device::open("/dev/vyx0", node);
        ASSERT_TRUE(device.has_value()) << device.error().message();
        // Setup order is open, map, ioctl 0xc008ed0a and then ioctl 0xc008ed0e. Release runs in
        // reverse: unmap, then close.
        EXPECT_THAT(node.calls, ElementsAre(OPEN_CALL, MAP_CALL, "ioctl 0xc008ed0a fd 7", "ioctl 0xc008ed0e fd 7"));
        node.calls.clear();
    }
    EXPECT_THAT(node.calls, ElementsAre("unmap window 524288", "close 7"));
    // There are exactly two events: the opening one at Info, then the attached one, both carrying
    // the path.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].message, "opening VYX device");
    EXPECT_EQ(sink.events[0].level, vyx_support::log::Level::Info);
    EXPECT_EQ(sink.events[0].target, "vyx_driver");
    EXPECT_EQ(*sink.events[0].field("path"), "/dev/vyx0");
    EXPECT_EQ(sink.events[1].message, "VYX device attached");
    EXPECT_EQ(*sink.events[1].field("path"), "/dev/vyx0");
}

TEST(DeviceOpen, AttachedEventShowsInvalidUtf8Replaced) {
    FakeNode node;
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped(sink);
    // An invalid path byte does not stop the open. Only the logged field has it replaced.
    ASSERT_TRUE(Device::open("/dev/vyx\xFF", node).has_value());
    EXPECT_EQ(*sink.events.back().field("path"), "/dev/vyx\xEF\xBF\xBD");
}

TEST(DeviceOpen, MissingNodeFailsWithTheOsError) {
    // No node is passed, so this goes to the real filesystem and the real errno.
    auto device = Device::open("/nonexistent/vyx0");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), "open VYX device: No such file or directory (os error 2)");
    ASSERT_TRUE(device.error().is<DriverError::Io>());
    EXPECT_EQ(std::get<DriverError::Io>(device.error().variant()).source.code(), ENOENT);
}

TEST(DeviceOpen, EmbeddedNulFailsBeforeAnySystemCall) {
    FakeNode node;
    // A length of 11 keeps the NUL and the trailing x inside the view, and the path is refused
    // before any open.
    auto device = Device::open(std::string_view("/dev/vyx0\0x", 11), node);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), "invalid device data: NUL in path");
    EXPECT_TRUE(node.calls.empty());
}

TEST(DeviceOpen, EachFailingStepReleasesWhatWasOpened) {
    struct Case {
        const char* name;
        std::function<void(FakeNode&)> arrange;
        std::string message;
        std::vector<std::string> calls;
    };
    // Each case fails one step. The calls show that only the steps already done are undone, in
    // reverse order.
    const std::vector<Case> cases = {
        {"open", [](FakeNode& n) { n.open_errno = EACCES; }, "open VYX device: Permission denied (os error 13)",
         {OPEN_CALL}},
        {"map", [](FakeNode& n) { n.map_window_errno = ENOMEM; },
         "map configuration BAR: Cannot allocate memory (os error 12)", {OPEN_CALL, MAP_CALL, "close 7"}},
        {"attach", [](FakeNode& n) { n.ioctl_errno[vyx_hw::IOCTL_ATTACH_VYX] = EBUSY; },
         "attach VYX: Device or resource busy (os error 16)",
         {OPEN_CALL, MAP_CALL, "ioctl 0xc008ed0a fd 7", "unmap window 524288", "close 7"}},
        {"set id", [](FakeNode& n) { n.ioctl_errno[vyx_hw::IOCTL_SET_VYX_ID] = EINVAL; },
         "set VYX ID: Invalid argument (os error 22)",
         {OPEN_CALL, MAP_CALL, "ioctl 0xc008ed0a fd 7", "ioctl 0xc008ed0e fd 7", "unmap window 524288", "close 7"}},
    };
    for (const Case& c : cases) {
        FakeNode node;
        c.arrange(node);
        auto device = Device::open("/dev/vyx0", node);
        ASSERT_FALSE(device.has_value()) << c.name;
        EXPECT_EQ(device.error().message(), c.message) << c.name;
        EXPECT_EQ(node.calls, c.calls) << c.name;
    }
}

// After one move construction and one move assignment, only the last owner releases the mapping
// and descriptor.
TEST(DeviceOpen, MovedDeviceReleasesOnce) {
    FakeNode node;
    {
        auto device = Device::open("/dev/vyx0", node);
        ASSERT_TRUE(device.has_value());
        Device moved = std::move(*device);
        Device assigned = std::move(moved);
    }
    EXPECT_EQ(node.count_calls("unmap window"), 1u);
    EXPECT_EQ(node.count_calls("close"), 1u);
}

class DeviceTest : public ::testing::Test {
protected:
    // Unlike FakeDeviceTest, only calls are cleared. The exact three accesses expected below show
    // that opening made no register access.
    void SetUp() override {
        auto opened = Device::open("/dev/vyx0", node);
        ASSERT_TRUE(opened.has_value());
        device.emplace(std::move(*opened));
        node.calls.clear();
    }

    FakeNode node;
    std::optional<Device> device;
};

TEST_F(DeviceTest, RegisterAccessIsOneWordAtTheOffset) {
    ASSERT_TRUE(device->write_config(0x7FFFC, 0xDEADBEEF).has_value());
    // Setting node.reg directly is not recorded, so only the later read of 0x2000 appears.
    node.reg(0x2000) = 0x1234;
    EXPECT_EQ(device->read_config(0x2000).value(), 0x1234u);
    EXPECT_EQ(device->read_config(0x7FFFC).value(), 0xDEADBEEFu);
    EXPECT_THAT(node.accesses, ElementsAre(FakeNode::Access{true, 0x7FFFC, 0xDEADBEEF},
                                           FakeNode::Access{false, 0x2000, 0x1234},
                                           FakeNode::Access{false, 0x7FFFC, 0xDEADBEEF}));
}

TEST_F(DeviceTest, AccessOutsideTheWindowTouchesNothing) {
    auto written = device->write_config(0x2, 1);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "invalid device data: configuration offset 0x2");
    auto read = device->read_config(0x80000);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "invalid device data: configuration offset 0x80000");
    // Offsets refused by check_offset return before the mapped window is touched.
    EXPECT_TRUE(node.accesses.empty());
}

TEST_F(DeviceTest, IoctlFailureNamesTheOperation) {
    // The fake fails only request numbers given an errno. 0xED98 has none, so it succeeds.
    node.ioctl_errno[0xED99] = ENOTTY;
    auto done = device->ioctl_value(0xED99, 0, "probe request");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "probe request: Inappropriate ioctl for device (os error 25)");
    EXPECT_TRUE(device->ioctl_value(0xED98, 5, "other").has_value());
}

TEST_F(DeviceTest, MailboxSendsTheRequestAndReturnsTheReply) {
    // mailbox_reply is what the fake writes back, and each request sent is recorded in
    // mailbox_requests.
    node.mailbox_reply = vyx_hw::MailboxMessage{{1, 2, 3, 4, 5}};
    auto reply = device->mailbox(vyx_hw::MailboxMessage{{9, 8, 7, 6, 5}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (vyx_hw::MailboxMessage{{1, 2, 3, 4, 5}}));
    EXPECT_THAT(node.mailbox_requests, ElementsAre(vyx_hw::MailboxMessage{{9, 8, 7, 6, 5}}));
    // A failure of the mailbox ioctl is named as the ICU mailbox transaction.
    node.ioctl_errno[vyx_hw::IOCTL_ICU_MAILBOX] = EIO;
    auto failed = device->mailbox(vyx_hw::MailboxMessage{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "ICU mailbox transaction: Input/output error (os error 5)");
}

}  // namespace
}  // namespace vyx_driver
