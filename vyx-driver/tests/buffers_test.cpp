// Host buffers, their attachment and the exchange-buffer guard.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <cerrno>
#include <map>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;
using Access = FakeNode::Access;

// The first bank starts at 0x5404 and the second at 0x1B804, and each instance adds 0x400: 0x5404
// + 7 * 0x400 = 0x7004.
TEST(Xb, AddressesOfBothBanks) {
    EXPECT_EQ(vyx_hw::xb::address(0), 0x5404u);
    EXPECT_EQ(vyx_hw::xb::address(7), 0x7004u);
    EXPECT_EQ(vyx_hw::xb::address(8), 0x1B804u);
    EXPECT_EQ(vyx_hw::xb::address(15), 0x1D404u);
}

// The request is copied to bit offsets 3, 9, 15 and 21 on top of 0x2. For 1 this gives 0x2 + 0x8 +
// 0x200 + 0x8000 + 0x200000 = 0x20820A. For 63 all four six-bit fields fill, giving 0x7FFFFFA.
TEST(Xb, ControlWordsCopyTheRequestIntoFourFields) {
    EXPECT_EQ(vyx_hw::xb::control(0), 0x2u);
    EXPECT_EQ(vyx_hw::xb::control(1), 0x20820Au);
    EXPECT_EQ(vyx_hw::xb::control(63), 0x7FFFFFAu);
    // Only the low 6 bits of the request count.
    EXPECT_EQ(vyx_hw::xb::control(64), 0x2u);
    // The low six bits of 0xFFFFFFC1 are 1, so the result equals control(1).
    EXPECT_EQ(vyx_hw::xb::control(0xFFFFFFC1), 0x20820Au);
}

TEST(HostBufferTest, FreshBufferIsZeroAndUnmappedOnDrop) {
    FakeNode node;
    {
        // 3 * 4096 + 5 = 12293 is not a page multiple, and the mapping record shows it passed
        // through unrounded.
        auto buffer = HostBuffer::create(3 * 4096 + 5, node);
        ASSERT_TRUE(buffer.has_value());
        auto bytes = buffer->bytes_mut();
        ASSERT_EQ(bytes.size(), 3u * 4096 + 5);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
        HostBuffer moved = std::move(*buffer);
        EXPECT_EQ(moved.size(), 3u * 4096 + 5);
    }
    // A node without population advice gets MAP_POPULATE in the flags. The moved-from buffer adds
    // nothing, so scope exit leaves a single unmap.
    EXPECT_THAT(node.calls,
                ElementsAre(fmt::format("map anonymous 12293 prot 0x{:x} flags 0x{:x}", PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE),
                            "unmap anonymous 12293"));
}

TEST(HostBufferTest, RealPinnedBufferOfZeroBytesFails) {
    // With no node argument the real system is used. Mapping zero bytes fails with EINVAL, which
    // comes back as the allocation error.
    auto buffer = HostBuffer::create(0);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error().message(), "allocate pinned host buffer: Invalid argument (os error 22)");
    auto real = HostBuffer::create(8192);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->bytes_mut()[8191], 0);
}

// A kept buffer comes back zeroed, whatever the last load left in it, and
// is mapped once for all its loads; buffers of another size are not mixed up.
TEST(TransportBuffersTest, KeptBufferIsTakenAgainZeroed) {
    FakeNode node;
    std::uint8_t* first = nullptr;
    {
        // The pool is given 2 and the node. A lease hands its buffer back to the pool when it goes
        // out of scope.
        TransportBuffers pool(2, node);
        {
            auto lease = pool.take(8192);
            ASSERT_TRUE(lease.has_value());
            first = lease->buffer().data();
            std::memset(first, 0xFF, 8192);  // the execute sentinel
        }
        {
            auto again = pool.take(8192);
            ASSERT_TRUE(again.has_value());
            // The same data pointer shows the kept buffer was reused, not mapped again, and the
            // check below shows take zeroes it first.
            EXPECT_EQ(again->buffer().data(), first);
            auto bytes = again->buffer().bytes_mut();
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
            // A 4096-byte request while the 8192-byte buffer is out maps a second buffer, hence
            // two maps in all.
            auto other = pool.take(4096);
            ASSERT_TRUE(other.has_value());
            EXPECT_EQ(other->buffer().size(), 4096u);
        }
        EXPECT_EQ(std::ranges::count_if(node.calls, [](const std::string& c) { return c.starts_with("map "); }), 2);
    }
    // Destroying the pool unmaps every buffer it kept.
    EXPECT_EQ(std::ranges::count_if(node.calls, [](const std::string& c) { return c.starts_with("unmap "); }), 2);
}

// With every buffer out, a load waits for one to come back; a failed
// mapping gives its place back, so nobody waits for a buffer never made.
TEST(TransportBuffersTest, TakeWaitsWhileTheLimitIsOutAndAFailureFreesItsPlace) {
    FakeNode node;
    // With a limit of 1, the lease moved into held is the only buffer allowed out.
    TransportBuffers pool(1, node);
    std::optional<TransportBuffers::Lease> held;
    {
        auto lease = pool.take(4096);
        ASSERT_TRUE(lease.has_value());
        held.emplace(std::move(*lease));
    }
    std::atomic<bool> taken = false;
    // take runs on another thread because it blocks here. The explicit join below is needed before
    // taken is read.
    std::jthread waiter([&] {
        auto lease = pool.take(4096);
        taken = lease.has_value();
    });
    // 50 ms gives the waiter time to reach take, so taken still being false means it is blocked,
    // not failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    // Destroying the held lease returns its buffer and lets the waiting take finish.
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken);

    node.map_anonymous_errno = ENOMEM;
    TransportBuffers failing(1, node);
    // There are two failing attempts under limit 1. If the first failure kept its place, the
    // second take would block instead of returning the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto lease = failing.take(4096);
        ASSERT_FALSE(lease.has_value());
        EXPECT_EQ(lease.error().message(), "allocate pinned host buffer: Cannot allocate memory (os error 12)");
    }
}

// Where the node takes advice, the fresh mapping is populated by the kernel
// and never written; a kernel that refuses the population leaves nothing
// mapped and the buffer is made the plain way.
TEST(HostBufferTest, PopulatedByAdviceOrThePlainWayWhenRefused) {
    // The plain flags ask mmap to populate. The advised flags leave population to the advice.
    constexpr int plain = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
    constexpr int advised = MAP_PRIVATE | MAP_ANONYMOUS;
    struct Case {
        const char* name;
        std::map<int, int> advise_errno;
        std::vector<std::string> calls;
        bool logged;
    };
    const std::string map_plain = fmt::format("map anonymous 12293 prot 0x{:x} flags 0x{:x}", PROT_READ | PROT_WRITE, plain);
    const std::string map_advised =
        fmt::format("map anonymous 12293 prot 0x{:x} flags 0x{:x}", PROT_READ | PROT_WRITE, advised);
    const std::string huge = fmt::format("advise 12293 {}", MADV_HUGEPAGE);
    // Each case first probes advice 23 with length 0, maps without MAP_POPULATE, asks for huge
    // pages, then applies advice 23 over all 12293 bytes. A refused huge-page request is only
    // logged. A refused advice 23 unmaps and maps again the plain way, so that case ends with two
    // unmaps.
    const Case cases[] = {
        {"advice taken", {}, {"advise 0 23", map_advised, huge, "advise 12293 23", "unmap anonymous 12293"}, false},
        {"no huge pages", {{MADV_HUGEPAGE, EINVAL}},
         {"advise 0 23", map_advised, huge, "advise 12293 23", "unmap anonymous 12293"}, true},
        {"population refused", {{23, EINVAL}},
         {"advise 0 23", map_advised, huge, "advise 12293 23", "unmap anonymous 12293", map_plain,
          "unmap anonymous 12293"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vyx_support::log::CapturingSink sink;
        vyx_support::log::ScopedSink scoped{sink};
        FakeNode node;
        node.takes_advice = true;
        node.advise_errno = c.advise_errno;
        {
            auto buffer = HostBuffer::create(3 * 4096 + 5, node);
            ASSERT_TRUE(buffer.has_value());
            auto bytes = buffer->bytes_mut();
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
            // Filling with 0xA5 checks the buffer can be written whichever path made it.
            std::fill(bytes.begin(), bytes.end(), 0xA5);
        }
        EXPECT_EQ(node.calls, c.calls);
        // Only the fallback cases log, and each of their events is at Debug level.
        EXPECT_EQ(!sink.events.empty(), c.logged);
        for (const auto& event : sink.events) {
            EXPECT_EQ(event.level, vyx_support::log::Level::Debug);
        }
    }
}

TEST(HostBufferTest, NodeWithoutAdviceMapsThePlainWayAndSaysWhy) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped{sink};
    FakeNode node;
    // A default FakeNode takes no advice, so the probe fails with EINVAL. The buffer is still made
    // and one event records the reason and errno.
    auto buffer = HostBuffer::create(4096, node);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message, "host buffer populated by writing zeros");
    EXPECT_EQ(*sink.events[0].field("reason"), "population advice unknown");
    EXPECT_EQ(*sink.events[0].field("errno"), std::to_string(EINVAL));
}

TEST(HostBufferTest, MappingFailureWithAdviceIsTheAllocationError) {
    FakeNode node;
    node.takes_advice = true;
    node.map_anonymous_errno = ENOMEM;
    // With advice available, a failing mmap still surfaces with the same allocation message as the
    // plain path.
    auto buffer = HostBuffer::create(4096, node);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error().message(), "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

TEST(HostBufferTest, RealBufferOverHugePagesIsZeroAndWritable) {
    // The size is 6 MiB plus one 4096-byte page. Writing the last byte checks the short tail is
    // mapped and writable too.
    constexpr std::size_t size = (std::size_t{6} << 20) + 4096;
    auto buffer = HostBuffer::create(size);
    ASSERT_TRUE(buffer.has_value());
    auto bytes = buffer->bytes_mut();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    std::fill(bytes.begin(), bytes.end(), 0x5A);
    EXPECT_EQ(bytes[size - 1], 0x5A);
}

// Reuses FakeDeviceTest, so node.calls is empty after the open in SetUp.
class AttachmentTest : public testing::FakeDeviceTest {};

TEST_F(AttachmentTest, AttachesUnderTheIndexAndDetachesOnDrop) {
    std::vector<std::uint8_t> memory(4096);
    {
        // Attaching issues ioctl 0xc008ed0b. Dropping issues 0xc008ed0c with index 3, once despite
        // the move.
        auto attachment = BufferAttachment::create(*device, 3, memory.data(), memory.size());
        ASSERT_TRUE(attachment.has_value());
        EXPECT_EQ(attachment->index(), 3u);
        ASSERT_EQ(node.attached.size(), 1u);
        EXPECT_EQ(node.attached[0].index, 3u);
        EXPECT_EQ(node.attached[0].size, 4096u);
        // The attachment registers the caller's own memory address.
        EXPECT_EQ(node.attached[0].address, reinterpret_cast<std::uintptr_t>(memory.data()));
        BufferAttachment moved = std::move(*attachment);
    }
    EXPECT_THAT(node.calls, ElementsAre("ioctl 0xc008ed0b fd 7", "ioctl 0xc008ed0c fd 7 3"));
}

TEST_F(AttachmentTest, RejectedSizesIssueNoRequest) {
    std::uint8_t byte = 0;
    auto empty = BufferAttachment::create(*device, 0, &byte, 0);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "invalid device data: empty host buffer");
    // A size of 2^32 is refused through attach_buffer directly, and size 0 through create. Neither
    // reaches the node.
    auto huge = device->attach_buffer(0, &byte, std::size_t{1} << 32);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "invalid device data: host buffer too large");
    EXPECT_TRUE(node.calls.empty());
}

TEST_F(AttachmentTest, FailedAttachLeavesNothingToDetach) {
    // The attach ioctl fails with ENOMEM, and the expected calls show no detach follows, since
    // nothing was attached.
    node.ioctl_errno[vyx_hw::IOCTL_ATTACH_HOST_BUFFER] = ENOMEM;
    std::uint8_t byte = 0;
    {
        auto attachment = BufferAttachment::create(*device, 0, &byte, 1);
        ASSERT_FALSE(attachment.has_value());
        EXPECT_EQ(attachment.error().message(), "attach host buffer: Cannot allocate memory (os error 12)");
    }
    EXPECT_THAT(node.calls, ElementsAre("ioctl 0xc008ed0b fd 7"));
}

class GuardTest : public testing::FakeDeviceTest {
protected:
    // Builds the expected stores for count instances in address order: primary for instances 0 to
    // 7, secondary from 8 on.
    std::vector<Access> xb_stores(std::uint32_t primary, std::uint32_t secondary, std::size_t count = 16) {
        std::vector<Access> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back({true, vyx_hw::xb::address(i), i < 8 ? primary : secondary});
        }
        return out;
    }
};

TEST_F(GuardTest, ParksEveryInstanceAndRestoresInOrder) {
    // All CCSR bits are set so that the bits the guard clears show up in the value written.
    node.reg(vyx_hw::CCSR) = 0xFFFFFFFF;
    auto guard = ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard.has_value());
    // Creation reads CCSR, parks all 16 instances with control(63), then writes CCSR with the bits
    // of 0x402 cleared (0xFFFFFFFF becomes 0xFFFFFBFD) and reads it back.
    std::vector<Access> expected = {{false, vyx_hw::CCSR, 0xFFFFFFFF}};
    for (const Access& a : xb_stores(0x7FFFFFA, 0x7FFFFFA)) {
        expected.push_back(a);
    }
    expected.push_back({true, vyx_hw::CCSR, 0xFFFFFBFD});
    expected.push_back({false, vyx_hw::CCSR, 0xFFFFFBFD});
    EXPECT_EQ(node.accesses, expected);
    EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);

    node.accesses.clear();
    // restore_primary rewrites only instances 0 to 7 with control(0). Instance 8 still holds the
    // parked 0x7FFFFFA.
    ASSERT_TRUE(guard->restore_primary().has_value());
    EXPECT_EQ(node.accesses, xb_stores(0x2, 0, 8));
    EXPECT_EQ(node.reg(0x1B804), 0x7FFFFFAu);

    node.accesses.clear();
    // restore_all writes control(0) to the first bank and control(1) to the second, then writes
    // the saved CCSR and reads it back.
    ASSERT_TRUE(guard->restore_all().has_value());
    expected = xb_stores(0x2, 0x20820A);
    expected.push_back({true, vyx_hw::CCSR, 0xFFFFFFFF});
    expected.push_back({false, vyx_hw::CCSR, 0xFFFFFFFF});
    EXPECT_EQ(node.accesses, expected);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(node.reg(vyx_hw::xb::address(i)), i < 8 ? 0x2u : 0x20820Au);
    }
}

TEST_F(GuardTest, DropRestoresEverythingOnce) {
    // 0x402 & ~0x402 = 0, so CCSR reads zero while the instances are parked.
    node.reg(vyx_hw::CCSR) = 0x402;
    {
        auto guard = ExchangeBufferGuard::create(*device);
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(node.reg(vyx_hw::CCSR), 0u);
        ExchangeBufferGuard moved = std::move(*guard);
        // Accesses are cleared after the move so only the destructor's accesses are compared. The
        // expected list shows the moved-from guard adds none.
        node.accesses.clear();
    }
    std::vector<Access> expected = xb_stores(0x2, 0x20820A);
    expected.push_back({true, vyx_hw::CCSR, 0x402});
    expected.push_back({false, vyx_hw::CCSR, 0x402});
    EXPECT_EQ(node.accesses, expected);
}

}  // namespace
}  // namespace vyx_driver
