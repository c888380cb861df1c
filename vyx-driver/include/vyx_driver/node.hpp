// The device-node seam: the one place where the driver meets the operating
// system. Everything above it (register access, ioctls, the mailbox, host
// buffers and every loading protocol) is the same code whether the node is the
// kernel driver's "/dev/vyx0" or an in-process model of it.
//
// Every operation keeps its system call's contract: a failure returns -1 (or
// MAP_FAILED) with errno set, so errors read the same from either backend.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace vyx_driver {

// Size of the configuration window mapped from the node at offset 0.
inline constexpr std::size_t CONFIG_WINDOW_SIZE = 0x80000;

// ioctl requests of the device node (type byte 0xED).
inline constexpr unsigned long IOCTL_ATTACH_VYX = 0xC008ED0A;
inline constexpr unsigned long IOCTL_SET_VYX_ID = 0xC008ED0E;
inline constexpr unsigned long IOCTL_STOP_MONITORING = 0x0000ED22;
inline constexpr unsigned long IOCTL_START_MONITORING = 0x0000ED23;
inline constexpr unsigned long IOCTL_ACCUMULATE_ERRORS = 0x0000ED24;
inline constexpr unsigned long IOCTL_NOTIFY_RESET = 0x4004ED2D;
inline constexpr unsigned long IOCTL_SET_SECONDARY_VYX_ID = 0x4008ED2F;
inline constexpr unsigned long IOCTL_ICU_MAILBOX = 0xC008ED1F;
inline constexpr unsigned long IOCTL_ATTACH_HOST_BUFFER = 0xC008ED0B;
inline constexpr unsigned long IOCTL_DETACH_HOST_BUFFER = 0xC008ED0C;

// Argument records of the requests: little-endian, no padding.
struct MailboxMessage {
    std::array<std::uint32_t, 5> words{};
    friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

struct MailboxArgument {
    std::uint64_t sent;      // address of the request MailboxMessage
    std::uint64_t received;  // address of the MailboxMessage receiving the reply
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

struct AttachBufferData {
    std::uint32_t index;
    std::uint32_t size;     // bytes
    std::uint64_t address;  // user address of the buffer's first byte
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// The operating-system layer under a Device. Register accesses are single
// aligned 32-bit loads and stores inside a window returned by `map`; reading a
// register back after a write completes the write. Deadlines and pauses are
// taken from the same layer so that a model can keep its own time.
class NodeInterface {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~NodeInterface() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual void* map(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int unmap(void* address, std::size_t length) = 0;
    virtual int ioctl(int fd, unsigned long request, unsigned long argument) = 0;

    virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
    virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;

    virtual Clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real node: plain system calls, volatile accesses, the monotonic clock.
class LinuxNode final : public NodeInterface {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int unmap(void* address, std::size_t length) override;
    int ioctl(int fd, unsigned long request, unsigned long argument) override;
    std::uint32_t load32(const volatile std::uint32_t* address) override;
    void store32(volatile std::uint32_t* address, std::uint32_t value) override;
    Clock::time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// The process's real node layer; stateless, so one instance serves everyone.
NodeInterface& linux_node();

}  // namespace vyx_driver
