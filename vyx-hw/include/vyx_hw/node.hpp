// The device-node seam: the one place where the driver meets the operating
// system. Everything above it (register access, ioctls, the mailbox, host
// buffers and every loading protocol) is the same code whether the node is the
// kernel driver's "/dev/vyx0" or an in-process model of it.
//
// Every operation keeps its system call's contract: a failure returns -1 (or
// MAP_FAILED) with errno set, so errors read the same from either backend.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "vyx_support/resource.hpp"

namespace vyx_hw {

// Size of the configuration window mapped from the node at offset 0.
inline constexpr std::size_t CONFIG_WINDOW_SIZE = 0x80000;
// Largest offset of a 32-bit register inside the window.
inline constexpr std::uint32_t CONFIG_LAST_REGISTER = CONFIG_WINDOW_SIZE - 4;

// The operating-system layer under a device. Register accesses are single
// aligned 32-bit loads and stores inside a window returned by `map`; reading a
// register back after a write completes the write. Deadlines and pauses are
// taken from the same layer so that a model can keep its own time. The node
// releases what it hands out (`close`, `unmap`), so descriptor and mapping
// owners release through it.
class NodeInterface : public vyx_support::ResourceReleaser {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~NodeInterface() = default;

    virtual int open(const char* path, int flags) = 0;
    int close(int fd) override = 0;
    virtual void* map(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    int unmap(void* address, std::size_t length) override = 0;
    // madvise(2) on host memory this node mapped. A node that takes no advice
    // refuses every request with EINVAL, as a kernel does for advice it does
    // not know, and callers fall back to doing without.
    virtual int advise(void* /*address*/, std::size_t /*length*/, int /*advice*/) {
        errno = EINVAL;
        return -1;
    }
    virtual int ioctl(int fd, unsigned long request, unsigned long argument) = 0;

    virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
    virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;

    virtual Clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Whether now() and sleep_for() keep the device's own time, one that
    // advances with the work the device does, rather than the host's. Reports
    // then give the device time of a phase beside its wall-clock duration.
    virtual bool keeps_device_time() const { return false; }
};

}  // namespace vyx_hw
