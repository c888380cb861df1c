// The device node's ioctl requests and their argument records, and the one
// ICU mailbox exchange the driver makes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyx_hw {

// ioctl requests of the device node (type byte 0xED). They stay the literal
// numbers the kernel driver defines rather than _IOWR(...) of the records
// below: their size fields are deliberately not the sizes of those argument
// records, so composing them would give numbers the node does not answer.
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

// Every request the node answers; any other is ENOTTY.
inline constexpr std::array<unsigned long, 10> IOCTL_REQUESTS = {
    IOCTL_ATTACH_VYX,        IOCTL_SET_VYX_ID,           IOCTL_STOP_MONITORING, IOCTL_START_MONITORING,
    IOCTL_ACCUMULATE_ERRORS, IOCTL_NOTIFY_RESET,         IOCTL_SET_SECONDARY_VYX_ID,
    IOCTL_ICU_MAILBOX,       IOCTL_ATTACH_HOST_BUFFER,   IOCTL_DETACH_HOST_BUFFER,
};

// Host buffer indices the node can attach.
inline constexpr std::uint32_t HOST_BUFFER_INDICES = 16;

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

// The ICU reset request (first word) and the reply's fixed upper half.
inline constexpr std::uint32_t ICU_RESET_REQUEST = 0x4078020E;
inline constexpr std::uint32_t ICU_RESET_REPLY = 0x40780000;
inline constexpr std::uint32_t ICU_REPLY_MASK = 0xFFFF0000;

}  // namespace vyx_hw
