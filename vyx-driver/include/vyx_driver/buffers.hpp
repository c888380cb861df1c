// Host memory the device reads directly, its registration with the driver,
// and the parking of the exchange-buffer (XB) routing while tiles are
// transported. Each type owns exactly one resource and releases it when
// dropped, so a caller that makes them in order releases them in reverse.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "vyx_driver/device.hpp"

namespace vyx_driver {

// An anonymous, private, pre-faulted mapping, zero-filled when made. Where the
// node and kernel take the advice, the fresh (and so zero) mapping gets huge
// pages and is populated writable by the kernel, each page faulted once;
// otherwise it is mapped with MAP_POPULATE and written with zeros.
class HostBuffer {
public:
    static Result<HostBuffer> create(std::size_t size, NodeInterface& node = linux_node());

    HostBuffer(HostBuffer&& other) noexcept;
    HostBuffer& operator=(HostBuffer&& other) noexcept;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    // Unmaps the buffer, ignoring the result.
    ~HostBuffer();

    std::span<std::uint8_t> bytes_mut() { return mapping_.bytes(); }
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(mapping_.data()); }
    std::size_t size() const { return mapping_.size(); }

private:
    explicit HostBuffer(vyx_support::Mapping mapping) : mapping_(std::move(mapping)) {}

    vyx_support::Mapping mapping_;  // unmapped through the node that mapped it
};

// Transport buffers kept across the loads of one process, for a run that
// loads several devices or one device again and again. A load takes a buffer,
// zeroed as a new one is, and gives it back when it ends. Zeroing a kept
// buffer costs less than the kernel's mapping and zeroing of fresh pages (on
// virtual machines, many times less). At most `limit` buffers exist at once;
// a load that finds every one taken waits until one comes back, so a run
// bounds its loads to that many at a time. The buffers are the process's
// memory, mapped through `node` (the system's by default) whatever device
// reads them, so a device's node sees no mapping for a kept buffer. Every
// lease must end before the pool does. Thread-safe.
class TransportBuffers {
public:
    explicit TransportBuffers(std::size_t limit, NodeInterface& node = linux_node());
    TransportBuffers(const TransportBuffers&) = delete;
    TransportBuffers& operator=(const TransportBuffers&) = delete;

    // A buffer taken from the pool; given back when dropped.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        HostBuffer& buffer() { return buffer_; }

    private:
        friend class TransportBuffers;
        Lease(TransportBuffers& pool, HostBuffer buffer) : pool_(&pool), buffer_(std::move(buffer)) {}

        TransportBuffers* pool_;
        HostBuffer buffer_;
    };

    // A zeroed buffer of `size` bytes, kept or new; waits while `limit` are
    // out. Fails as HostBuffer::create does.
    Result<Lease> take(std::size_t size);

private:
    void give_back(HostBuffer buffer);

    std::size_t limit_;
    NodeInterface& node_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<HostBuffer> kept_;
    std::size_t out_ = 0;
};

// A host buffer attached to the device under an index; detached when dropped.
// Must be dropped before the buffer it names and must not outlive the device.
class BufferAttachment {
public:
    static Result<BufferAttachment> create(Device& device, std::uint32_t index, void* address, std::size_t size);

    BufferAttachment(BufferAttachment&& other) noexcept;
    BufferAttachment& operator=(BufferAttachment&& other) noexcept;
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

    std::uint32_t index() const { return index_; }

private:
    BufferAttachment(Device& device, std::uint32_t index) : device_(&device), index_(index) {}
    void release();

    Device* device_;
    std::uint32_t index_;
};

// Parks all sixteen XB instances and clears the CCSR's bits 1 and 10 while it
// lives; dropping it restores everything (result ignored). Must not outlive
// the device.
class ExchangeBufferGuard {
public:
    static Result<ExchangeBufferGuard> create(Device& device);

    ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
    ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
    ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
    ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
    ~ExchangeBufferGuard();

    // Gives the primary bank (0-7) its operational words; the secondary bank
    // stays parked.
    Result<void> restore_primary();
    // Gives every instance its operational word, then restores the CCSR.
    Result<void> restore_all();

    const std::array<std::uint32_t, vyx_hw::xb::INSTANCES>& operational() const { return operational_; }
    std::uint32_t saved_ccsr() const { return saved_ccsr_; }

private:
    ExchangeBufferGuard(Device& device, const std::array<std::uint32_t, vyx_hw::xb::INSTANCES>& operational,
                        std::uint32_t saved_ccsr)
        : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}
    Result<void> restore(std::size_t instances);

    Device* device_;
    std::array<std::uint32_t, vyx_hw::xb::INSTANCES> operational_;
    std::uint32_t saved_ccsr_;
};

}  // namespace vyx_driver
