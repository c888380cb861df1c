// Pinned host buffers, their attachment under a buffer index, and the guard
// that parks the exchange-buffer routing and the CCSR while tiles are
// transported and restores them afterwards.
#include "vyx_driver/buffers.hpp"
#include "vyx_support/try.hpp"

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
    return HostBuffer(vyx_support::Mapping(data, size, node));
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept = default;

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept = default;

HostBuffer::~HostBuffer() = default;

Result<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index, void* address,
                                                  std::size_t size) {
    VYX_RETURN_IF_ERROR(device.attach_buffer(index, address, size));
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
    VYX_ASSIGN_OR_RETURN(auto ccsr, device.read_config(CCSR));
    std::array<std::uint32_t, xb::INSTANCES> operational{};
    for (std::size_t i = 0; i < xb::INSTANCES; ++i) {
        operational[i] = xb::operational(i);
        VYX_RETURN_IF_ERROR(device.write_config(xb::address(i), xb::PARKED));
    }
    VYX_RETURN_IF_ERROR(device.write_config(CCSR, ccsr & ~CCSR_EXCHANGE_ROUTING));
    VYX_RETURN_IF_ERROR(device.read_config(CCSR));
    return ExchangeBufferGuard(device, operational, ccsr);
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
        VYX_RETURN_IF_ERROR(device_->write_config(xb::address(i), operational_[i]));
    }
    return {};
}

Result<void> ExchangeBufferGuard::restore_primary() { return restore(xb::PRIMARY_INSTANCES); }

Result<void> ExchangeBufferGuard::restore_all() {
    VYX_RETURN_IF_ERROR(restore(xb::INSTANCES));
    VYX_RETURN_IF_ERROR(device_->write_config(CCSR, saved_ccsr_));
    VYX_RETURN_IF_ERROR(device_->read_config(CCSR));
    return {};
}

}  // namespace vyx_driver
