// The driver's side of the device-node seam. The seam itself (the node
// interface, the requests and their records, the register map and the
// transport layout) is the hardware contract in vyx_hw, shared with the
// device, and the driver writes its names as vyx_hw's. The real node lives
// here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "vyx_hw.hpp"

namespace vyx_driver {

// The node interface every device is opened on, under the name the driver's
// callers pass it by.
using vyx_hw::NodeInterface;

// The real node: plain system calls, volatile accesses, the monotonic clock.
class LinuxNode final : public NodeInterface {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int unmap(void* address, std::size_t length) override;
    int advise(void* address, std::size_t length, int advice) override;
    int ioctl(int fd, unsigned long request, unsigned long argument) override;
    std::uint32_t load32(const volatile std::uint32_t* address) override;
    void store32(volatile std::uint32_t* address, std::uint32_t value) override;
    Clock::time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// The process's real node layer; stateless, so one instance serves everyone.
NodeInterface& linux_node();

}  // namespace vyx_driver
