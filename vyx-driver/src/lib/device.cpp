// Opening and releasing the device, register access, the two ioctl wrappers
// and the ICU mailbox. Every system call goes through the node.
#include "vyx_driver/device.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>

#include <fmt/format.h>

#include "vyx_support/log.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/utf8.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

// Accepts only word-aligned offsets no greater than CONFIG_LAST_REGISTER. Offset 0x6 fails because
// it is unaligned, and an aligned offset past the last register also fails.
Result<void> check_offset(std::uint32_t offset) {
    if (offset % 4 != 0 || offset > vyx_hw::CONFIG_LAST_REGISTER) {
        return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    }
    return {};
}

// Reads a little-endian word at a byte offset. A read that would run past the end of bytes becomes
// a "truncated data" error rather than an empty value.
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (const std::optional<std::uint32_t> value = vyx_support::read_le32(bytes, offset)) {
        return *value;
    }
    return std::unexpected(DriverError::invalid("truncated data"));
}

// sigfillset puts every signal in the set, and SIG_BLOCK adds them all to the calling thread's
// mask. SIGKILL and SIGSTOP cannot be blocked. Threads created afterwards inherit this mask.
Result<void> block_device_interrupt_signals() {
    sigset_t signals;
    if (sigfillset(&signals) != 0) {
        return std::unexpected(io_error("block device interrupt signals"));
    }
    // pthread_sigmask reports its error as the result, not in errno.
    if (int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
        // The error is copied into errno so that io_error, which reads the last OS error, reports
        // the real cause.
        errno = error;
        return std::unexpected(io_error("block device interrupt signals"));
    }
    return {};
}

Result<Device> Device::open(std::string_view path, NodeInterface& node) {
    VYX_LOG(Level::Info, "vyx_driver", "opening VYX device", {"path", vyx_support::utf8_lossy(path)});
    // The path is converted to a C string below, and an embedded NUL would cut it short there, so
    // such paths are rejected first.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(DriverError::invalid("NUL in path"));
    }
    const std::string c_path(path);
    vyx_support::UniqueFd fd(node.open(c_path.c_str(), O_RDWR | O_CLOEXEC), node);
    if (!fd) {
        return std::unexpected(io_error("open VYX device"));
    }
    // Maps CONFIG_WINDOW_SIZE bytes at offset 0, read-write and shared, so that register loads and
    // stores act on the device's memory rather than a private copy.
    void* window = node.map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (window == MAP_FAILED) {
        // Taken before the descriptor's release can change errno.
        return std::unexpected(io_error("map configuration BAR"));
    }
    // From here on the Device owns both: a failed request drops it.
    Device device(std::move(fd), vyx_support::Mapping(window, vyx_hw::CONFIG_WINDOW_SIZE, node), node);
    // The attach request is sent before the ID is set, and both pass 0 as the argument. The first
    // failure returns its error and drops device.
    VYX_RETURN_IF_ERROR(device.ioctl_value(vyx_hw::IOCTL_ATTACH_VYX, 0, "attach VYX"));
    VYX_RETURN_IF_ERROR(device.ioctl_value(vyx_hw::IOCTL_SET_VYX_ID, 0, "set VYX ID"));
    VYX_LOG(Level::Info, "vyx_driver", "VYX device attached", {"path", vyx_support::utf8_lossy(path)});
    return device;
}

Device::Device(Device&& other) noexcept = default;

Device& Device::operator=(Device&& other) noexcept {
    // The self-move check keeps a device from giving up its own window and descriptor.
    if (this != &other) {
        // The window before the descriptor, as on destruction.
        window_ = std::move(other.window_);
        fd_ = std::move(other.fd_);
        // node_ is a plain pointer, so both objects keep referring to the same node.
        node_ = other.node_;
    }
    return *this;
}

Device::~Device() = default;

Result<std::uint32_t> Device::read_config(std::uint32_t offset) {
    VYX_RETURN_IF_ERROR(check_offset(offset));
    // config() is indexed in 32-bit words, so the byte offset is divided by 4. For example, offset
    // 0x10 reads word 4.
    return node_->load32(config() + offset / 4);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
    VYX_RETURN_IF_ERROR(check_offset(offset));
    // Every register store goes through the node, as every load does, and never through the mapped
    // pointer directly.
    node_->store32(config() + offset / 4, value);
    return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) {
    // Any nonzero return counts as failure, and io_error captures errno straight away, before
    // another call can change it.
    if (node_->ioctl(fd_.get(), request, value) != 0) {
        return std::unexpected(io_error(operation));
    }
    return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, void* value, std::string_view operation) {
    // The structure's address travels as an integer argument and is used during the call, so the
    // structure only has to outlive the call.
    return ioctl_value(request, reinterpret_cast<std::uintptr_t>(value), operation);
}

Result<vyx_hw::MailboxMessage> Device::mailbox(const vyx_hw::MailboxMessage& request) {
    // sent and received are locals whose addresses go into the argument. received starts zeroed,
    // so any word the call leaves untouched reads as 0.
    vyx_hw::MailboxMessage sent = request;
    vyx_hw::MailboxMessage received{};
    vyx_hw::MailboxArgument argument{
        .sent = reinterpret_cast<std::uintptr_t>(&sent),
        .received = reinterpret_cast<std::uintptr_t>(&received),
    };
    VYX_RETURN_IF_ERROR(ioctl_pointer(vyx_hw::IOCTL_ICU_MAILBOX, &argument, "ICU mailbox transaction"));
    return received;
}

Result<void> Device::attach_buffer(std::uint32_t index, void* address, std::size_t size) {
    // Rejects sizes that do not fit the 32-bit size field before the narrowing cast below. For
    // example, a size of 2^32 bytes fails here.
    if (!std::in_range<std::uint32_t>(size)) {
        return std::unexpected(DriverError::invalid("host buffer too large"));
    }
    if (size == 0) {
        return std::unexpected(DriverError::invalid("empty host buffer"));
    }
    vyx_hw::AttachBufferData data{
        .index = index,
        .size = static_cast<std::uint32_t>(size),
        .address = reinterpret_cast<std::uintptr_t>(address),
    };
    return ioctl_pointer(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &data, "attach host buffer");
}

// The ioctl result is discarded, so a failed detach goes unreported.
void Device::detach_buffer(std::uint32_t index) { node_->ioctl(fd_.get(), vyx_hw::IOCTL_DETACH_HOST_BUFFER, index); }

}  // namespace vyx_driver
