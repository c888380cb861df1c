/*
 * Tests UniqueFd and Mapping, which own a descriptor or a memory mapping and release it exactly
 * once through a ResourceReleaser. RecordingReleaser logs each close and unmap before passing it
 * to the system, so tests can count releases across moves, self-assignment, release() and explicit
 * close(). The static open and map factories return the system error code when they fail.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_support/resource.hpp"

namespace {

using vyx_support::Mapping;
using vyx_support::UniqueFd;

// F_GETFD fails on a closed descriptor, so this tells whether fd is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Records every release and passes it on to the system.
struct RecordingReleaser final : vyx_support::ResourceReleaser {
    int close(int fd) override {
        closed.push_back(fd);
        return ::close(fd);
    }
    int unmap(void* address, std::size_t length) override {
        unmapped.emplace_back(address, length);
        return ::munmap(address, length);
    }
    std::vector<int> closed;
    std::vector<std::pair<void*, std::size_t>> unmapped;
};

TEST(UniqueFd, ClosesExactlyOnceWhateverPathOwnershipTakes) {
    RecordingReleaser releaser;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // a is moved into b, leaving a empty, so only the final owner closes fds[0].
        UniqueFd a(fds[0], releaser);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fds[0]);
        UniqueFd c(fds[1], releaser);
        // Assignment closes the old descriptor of the target first.
        c = std::move(b);
        EXPECT_EQ(releaser.closed, std::vector<int>{fds[1]});
        EXPECT_FALSE(is_open(fds[1]));
        EXPECT_TRUE(is_open(fds[0]));
        // Self-move-assignment must neither close the descriptor nor drop it.
        c = std::move(c);
        EXPECT_TRUE(is_open(fds[0]));
    }
    // fds[1] was closed at the assignment and fds[0] when c left scope; the moved-from a and b
    // closed nothing.
    EXPECT_EQ(releaser.closed, (std::vector<int>{fds[1], fds[0]}));
    EXPECT_FALSE(is_open(fds[0]));

    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd kept(fds[0]);
    // release hands back the descriptor without closing it, and the caller then owns raw.
    const int raw = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
    UniqueFd closing(fds[1]);
    EXPECT_TRUE(closing.close());
    EXPECT_FALSE(closing.valid());
    EXPECT_FALSE(is_open(fds[1]));
    // Closing an already closed UniqueFd again still reports success.
    EXPECT_TRUE(closing.close());
}

TEST(UniqueFd, OpenIsCloseOnExecAndFailsWithTheSystemError) {
    auto file = UniqueFd::open("/dev/null", O_RDONLY);
    ASSERT_TRUE(file);
    // open sets FD_CLOEXEC, so the descriptor is closed in any program started by exec.
    EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    auto missing = UniqueFd::open("/nonexistent/vyx", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(Mapping, UnmapsExactlyOnceAndMovesOwnership) {
    RecordingReleaser releaser;
    const std::size_t length = 2 * static_cast<std::size_t>(::getpagesize());
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(address, MAP_FAILED);
    {
        Mapping a(address, length, releaser);
        // Writing the last byte checks that the full two-page length is mapped and writable.
        a.bytes()[length - 1] = 7;
        Mapping b;
        b = std::move(a);
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.data(), address);
        EXPECT_EQ(b.size(), length);
        Mapping c(std::move(b));
        // Moves transfer ownership without unmapping; only c, the last owner, unmaps when the
        // scope ends.
        EXPECT_TRUE(releaser.unmapped.empty());
    }
    ASSERT_EQ(releaser.unmapped.size(), 1u);
    EXPECT_EQ(releaser.unmapped[0], std::make_pair(address, length));

    auto mapped = Mapping::map(length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_TRUE(mapped);
    // An anonymous mapping starts zero-filled.
    EXPECT_EQ(mapped->bytes()[0], 0);
    void* raw = mapped->release();
    EXPECT_FALSE(mapped->valid());
    EXPECT_EQ(::munmap(raw, length), 0);

    // mmap refuses a zero length with EINVAL, which comes back as the error code.
    auto refused = Mapping::map(0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), EINVAL);
}

}  // namespace
