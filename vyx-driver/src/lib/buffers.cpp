// Pinned host buffers, their attachment under a buffer index, and the guard
// that parks the exchange-buffer routing and the CCSR while tiles are
// transported and restores them afterwards.
#include "vyx_driver/buffers.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/try.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <sys/mman.h>
#include <utility>


namespace vyx_driver {

namespace {

using vyx_support::log::Level;

// Older C libraries lack the name; kernels before 5.14 refuse the advice.
#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = 23;
#endif

constexpr int HOST_PROT = PROT_READ | PROT_WRITE;
constexpr int HOST_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS;

void log_plain_population(std::string_view reason, int error) {
    VYX_LOG(Level::Debug, "vyx_driver", "host buffer populated by writing zeros", {"reason", reason},
            {"errno", error});
}

// The fast way: fresh anonymous memory is already zero, so the kernel only
// has to give every page its own frame. Huge pages where the kernel offers
// them, then one write fault per page, taken by the kernel in one call.
// MAP_FAILED when the mapping fails; nullptr when the kernel declines the
// population, and then nothing is left mapped.
void* map_populated_by_advice(std::size_t size, NodeInterface& node) {
    void* data = node.map(size, HOST_PROT, HOST_FLAGS, -1, 0);
    if (data == MAP_FAILED) {
        return MAP_FAILED;
    }
    if (node.advise(data, size, MADV_HUGEPAGE) != 0) {
        // Only a speed-up: small pages serve as well.
        VYX_LOG(Level::Debug, "vyx_driver", "host buffer without huge pages", {"errno", errno});
    }
    if (node.advise(data, size, POPULATE_WRITE) != 0) {
        const int error = errno;
        (void)node.unmap(data, size);
        log_plain_population("population advice failed", error);
        return nullptr;
    }
    return data;
}

}  // namespace

Result<HostBuffer> HostBuffer::create(std::size_t size, NodeInterface& node) {
    // Advice of no length asks only whether the advice is known.
    if (node.advise(nullptr, 0, POPULATE_WRITE) == 0) {
        void* data = map_populated_by_advice(size, node);
        if (data == MAP_FAILED) {
            return std::unexpected(io_error("allocate pinned host buffer"));
        }
        if (data != nullptr) {
            return HostBuffer(vyx_support::Mapping(data, size, node));
        }
    } else {
        log_plain_population("population advice unknown", errno);
    }
    void* data = node.map(size, HOST_PROT, HOST_FLAGS | MAP_POPULATE, -1, 0);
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

TransportBuffers::TransportBuffers(std::size_t limit, NodeInterface& node)
    : limit_(std::max<std::size_t>(limit, 1)), node_(node) {}

Result<TransportBuffers::Lease> TransportBuffers::take(std::size_t size) {
    std::optional<HostBuffer> kept;
    {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return out_ < limit_; });
        ++out_;
        const auto fits = std::ranges::find(kept_, size, &HostBuffer::size);
        if (fits != kept_.end()) {
            kept.emplace(std::move(*fits));
            kept_.erase(fits);
        }
    }
    if (kept) {
        std::memset(kept->data(), 0, kept->size());
        return Lease(*this, std::move(*kept));
    }
    auto made = HostBuffer::create(size, node_);
    if (!made) {
        std::lock_guard lock(mutex_);
        --out_;
        returned_.notify_one();
        return std::unexpected(std::move(made.error()));
    }
    return Lease(*this, std::move(*made));
}

void TransportBuffers::give_back(HostBuffer buffer) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(buffer));
    --out_;
    returned_.notify_one();
}

TransportBuffers::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::move(other.buffer_)) {}

TransportBuffers::Lease::~Lease() {
    if (pool_ != nullptr) {
        pool_->give_back(std::move(buffer_));
    }
}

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
    VYX_ASSIGN_OR_RETURN(auto ccsr, device.read_config(vyx_hw::CCSR));
    std::array<std::uint32_t, vyx_hw::xb::INSTANCES> operational{};
    for (std::size_t i = 0; i < vyx_hw::xb::INSTANCES; ++i) {
        operational[i] = vyx_hw::xb::operational(i);
        VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::xb::address(i), vyx_hw::xb::PARKED));
    }
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::CCSR, ccsr & ~vyx_hw::CCSR_EXCHANGE_ROUTING));
    VYX_RETURN_IF_ERROR(device.read_config(vyx_hw::CCSR));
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
        VYX_RETURN_IF_ERROR(device_->write_config(vyx_hw::xb::address(i), operational_[i]));
    }
    return {};
}

Result<void> ExchangeBufferGuard::restore_primary() { return restore(vyx_hw::xb::PRIMARY_INSTANCES); }

Result<void> ExchangeBufferGuard::restore_all() {
    VYX_RETURN_IF_ERROR(restore(vyx_hw::xb::INSTANCES));
    VYX_RETURN_IF_ERROR(device_->write_config(vyx_hw::CCSR, saved_ccsr_));
    VYX_RETURN_IF_ERROR(device_->read_config(vyx_hw::CCSR));
    return {};
}

}  // namespace vyx_driver
