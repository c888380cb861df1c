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

#include "utf8.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/bytes.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

Result<void> check_offset(std::uint32_t offset) {
    if (offset % 4 != 0 || offset > CONFIG_LAST_REGISTER) {
        return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    }
    return {};
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) {
        return std::unexpected(DriverError::invalid("truncated data"));
    }
    return vyx_support::load_le32(bytes.data() + offset);
}

Result<void> block_device_interrupt_signals() {
    sigset_t signals;
    if (sigfillset(&signals) != 0) {
        return std::unexpected(io_error("block device interrupt signals"));
    }
    // pthread_sigmask reports its error as the result, not in errno.
    if (int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
        errno = error;
        return std::unexpected(io_error("block device interrupt signals"));
    }
    return {};
}

Result<Device> Device::open(std::string_view path, NodeInterface& node) {
    VYX_LOG(Level::Info, "vyx_driver", "opening VYX device", {"path", detail::utf8_lossy(path)});
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(DriverError::invalid("NUL in path"));
    }
    const std::string c_path(path);
    const int fd = node.open(c_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(io_error("open VYX device"));
    }
    void* window = node.map(CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (window == MAP_FAILED) {
        DriverError error = io_error("map configuration BAR");
        node.close(fd);
        return std::unexpected(std::move(error));
    }
    // From here on the Device owns both: a failed request drops it.
    Device device(static_cast<volatile std::uint32_t*>(window), fd, node);
    if (auto attached = device.ioctl_value(IOCTL_ATTACH_VYX, 0, "attach VYX"); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    if (auto identified = device.ioctl_value(IOCTL_SET_VYX_ID, 0, "set VYX ID"); !identified) {
        return std::unexpected(std::move(identified.error()));
    }
    VYX_LOG(Level::Info, "vyx_driver", "VYX device attached", {"path", detail::utf8_lossy(path)});
    return device;
}

Device::Device(Device&& other) noexcept : config_(other.config_), fd_(other.fd_), node_(other.node_) {
    other.config_ = nullptr;
    other.fd_ = -1;
}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        release();
        config_ = other.config_;
        fd_ = other.fd_;
        node_ = other.node_;
        other.config_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

Device::~Device() { release(); }

void Device::release() {
    if (config_ != nullptr) {
        // const_cast: the window was mapped writable; munmap takes a plain pointer.
        node_->unmap(const_cast<std::uint32_t*>(config_), CONFIG_WINDOW_SIZE);
        config_ = nullptr;
    }
    if (fd_ >= 0) {
        node_->close(fd_);
        fd_ = -1;
    }
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) {
    if (auto checked = check_offset(offset); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return node_->load32(config_ + offset / 4);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
    if (auto checked = check_offset(offset); !checked) {
        return checked;
    }
    node_->store32(config_ + offset / 4, value);
    return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) {
    if (node_->ioctl(fd_, request, value) != 0) {
        return std::unexpected(io_error(operation));
    }
    return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, void* value, std::string_view operation) {
    return ioctl_value(request, reinterpret_cast<std::uintptr_t>(value), operation);
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) {
    MailboxMessage sent = request;
    MailboxMessage received{};
    MailboxArgument argument{
        .sent = reinterpret_cast<std::uintptr_t>(&sent),
        .received = reinterpret_cast<std::uintptr_t>(&received),
    };
    if (auto done = ioctl_pointer(IOCTL_ICU_MAILBOX, &argument, "ICU mailbox transaction"); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return received;
}

Result<void> Device::attach_buffer(std::uint32_t index, void* address, std::size_t size) {
    if (!std::in_range<std::uint32_t>(size)) {
        return std::unexpected(DriverError::invalid("host buffer too large"));
    }
    if (size == 0) {
        return std::unexpected(DriverError::invalid("empty host buffer"));
    }
    AttachBufferData data{
        .index = index,
        .size = static_cast<std::uint32_t>(size),
        .address = reinterpret_cast<std::uintptr_t>(address),
    };
    return ioctl_pointer(IOCTL_ATTACH_HOST_BUFFER, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) { node_->ioctl(fd_, IOCTL_DETACH_HOST_BUFFER, index); }

}  // namespace vyx_driver
