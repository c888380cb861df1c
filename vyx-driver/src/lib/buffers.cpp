// Pinned host buffers, their attachment under a buffer index, and the guard
// that parks the exchange-buffer routing and the CCSR while tiles are
// transported and restores them afterwards.
#include "vyx_driver/buffers.hpp"

#include <cstring>
#include <sys/mman.h>
#include <utility>


namespace vyx_driver {

Result<HostBuffer> HostBuffer::create(std::size_t size, NodeInterface& node) {
    void* data = node.map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) {
        return std::unexpected(io_error("allocate pinned host buffer"));
    }
    // MAP_POPULATE may back a private mapping with the shared zero page; the
    // write pass gives every page its own frame before the device is told
    // about the buffer, and later writes fault no more.
    std::memset(data, 0, size);
    return HostBuffer(static_cast<std::uint8_t*>(data), size, node);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), node_(other.node_) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        node_ = other.node_;
    }
    return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() {
    if (data_ != nullptr) {
        node_->unmap(data_, size_);
        data_ = nullptr;
    }
}

Result<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index, void* address,
                                                  std::size_t size) {
    if (auto attached = device.attach_buffer(index, address, size); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
    if (this != &other) {
        release();
        device_ = std::exchange(other.device_, nullptr);
        index_ = other.index_;
    }
    return *this;
}

BufferAttachment::~BufferAttachment() { release(); }

void BufferAttachment::release() {
    if (device_ != nullptr) {
        device_->detach_buffer(index_);
        device_ = nullptr;
    }
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(Device& device) {
    auto ccsr = device.read_config(CCSR);
    if (!ccsr) {
        return std::unexpected(std::move(ccsr.error()));
    }
    std::array<std::uint32_t, xb::INSTANCES> operational{};
    for (std::size_t i = 0; i < xb::INSTANCES; ++i) {
        operational[i] = xb::operational(i);
        if (auto parked = device.write_config(xb::address(i), xb::PARKED); !parked) {
            return std::unexpected(std::move(parked.error()));
        }
    }
    if (auto written = device.write_config(CCSR, *ccsr & ~CCSR_EXCHANGE_ROUTING); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto read = device.read_config(CCSR); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return ExchangeBufferGuard(device, operational, *ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
    if (this != &other) {
        if (device_ != nullptr) {
            (void)restore_all();
        }
        device_ = std::exchange(other.device_, nullptr);
        operational_ = other.operational_;
        saved_ccsr_ = other.saved_ccsr_;
    }
    return *this;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
    if (device_ != nullptr) {
        (void)restore_all();
    }
}

Result<void> ExchangeBufferGuard::restore(std::size_t instances) {
    for (std::size_t i = 0; i < instances; ++i) {
        if (auto written = device_->write_config(xb::address(i), operational_[i]); !written) {
            return written;
        }
    }
    return {};
}

Result<void> ExchangeBufferGuard::restore_primary() { return restore(xb::PRIMARY_INSTANCES); }

Result<void> ExchangeBufferGuard::restore_all() {
    if (auto restored = restore(xb::INSTANCES); !restored) {
        return restored;
    }
    if (auto written = device_->write_config(CCSR, saved_ccsr_); !written) {
        return written;
    }
    if (auto read = device_->read_config(CCSR); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return {};
}

}  // namespace vyx_driver
