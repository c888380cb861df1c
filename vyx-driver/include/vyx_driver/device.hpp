// The open handle on one accelerator. A Device owns the node's descriptor and
// the mapped configuration window and does every system call through the node
// it was opened with, so the same code drives the kernel driver and a model.
//
// Register access is one bounds-tested volatile 32-bit load or store per call:
// no caching, no read-modify-write, no retries. The protocols built on it
// (initialization, configuration replay, sync marks, tile debug) are members
// too; their deadlines run on the node's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "vyx_driver/error.hpp"
#include "vyx_driver/node.hpp"
#include "vyx_support/resource.hpp"

namespace vyx_driver {

template <typename T>
using Result = std::expected<T, DriverError>;

// Succeeds when `offset` names a whole register inside the window.
Result<void> check_offset(std::uint32_t offset);

// The little-endian u32 held in bytes[offset, offset + 4); "truncated data"
// when those bytes are not all inside `bytes`.
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

// Blocks every signal in the calling thread so that signals raised for device
// interrupts never interrupt it. Called before the device is opened.
Result<void> block_device_interrupt_signals();

class Device {
public:
    // Opens the node read-write, maps the configuration window and attaches.
    static Result<Device> open(std::string_view path, NodeInterface& node = linux_node());

    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Unmaps the window and closes the node; nothing is detached or reset.
    ~Device();

    NodeInterface& node() const { return *node_; }

    // --- Register access and requests
    Result<std::uint32_t> read_config(std::uint32_t offset);
    Result<void> write_config(std::uint32_t offset, std::uint32_t value);
    Result<void> ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation);
    Result<void> ioctl_pointer(std::uint64_t request, void* value, std::string_view operation);
    // One ICU mailbox transaction: the reply as the driver wrote it.
    Result<vyx_hw::MailboxMessage> mailbox(const vyx_hw::MailboxMessage& request);

    // --- Initialization and configuration replay
    // Resets the device through the ICU with monitoring paused around it.
    Result<void> initialize();
    // Writes a "VYXCFG1" register image; captured HSP writes are discarded.
    Result<void> replay_configuration(std::span<const std::uint8_t> bytes);
    // Clears 0x302C then 0x3030 and checks that each reads back as 0.
    Result<void> clear_host_sync_marks();
    // Waits until the hardware autoloader is no longer busy.
    Result<void> wait_autoloader(std::chrono::nanoseconds timeout);

    // --- Host buffers
    Result<void> attach_buffer(std::uint32_t index, void* address, std::size_t size);
    // Result ignored: detaching is part of releasing.
    void detach_buffer(std::uint32_t index);

    // --- Synchronization marks
    Result<void> write_sync_mark(std::uint32_t reg, std::uint32_t mark);
    // write_sync_mark on the host sync mark register 0x302C.
    Result<void> set_mark(std::uint32_t mark);
    // How often a mark is polled unless told otherwise.
    static constexpr std::chrono::nanoseconds MARK_POLL_INTERVAL = std::chrono::microseconds(100);
    // Polls `reg` every `interval` (0: back to back) until its low 16 bits equal `expected`.
    Result<void> wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                           std::chrono::nanoseconds interval = MARK_POLL_INTERVAL);

    // --- Tile debug access
    using TileOperation = std::function<Result<std::uint32_t>()>;

    Result<std::uint32_t> read_tile_debug(std::uint16_t physical_tile, std::uint32_t reg);
    Result<void> write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg, std::uint32_t value);
    // The 2-bit state of `context` (0 inactive, 2 and 3 stopped).
    Result<std::uint32_t> tile_context_state(std::uint16_t physical_tile, std::uint32_t context);
    // Runs one instruction on a stopped context through the TDI.
    Result<void> execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                          std::uint32_t instruction);
    // Runs `operation` with the context stopped, stopping it first when it is
    // running (or inactive, unless `inactive_is_quiescent`) and letting it run
    // on afterwards.
    Result<std::uint32_t> with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                            bool inactive_is_quiescent, const TileOperation& operation);
    Result<std::uint32_t> with_stopped_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                                    const TileOperation& operation);
    Result<std::uint32_t> read_tile_context_status(std::uint16_t physical_tile, std::uint32_t context);
    Result<std::uint32_t> read_tile_program_counter(std::uint16_t physical_tile, std::uint32_t context);

private:
    Device(vyx_support::UniqueFd fd, vyx_support::Mapping window, NodeInterface& node)
        : fd_(std::move(fd)), window_(std::move(window)), node_(&node) {}
    volatile std::uint32_t* config() const { return static_cast<volatile std::uint32_t*>(window_.data()); }
    Result<std::uint32_t> read_tile_register(std::uint16_t physical_tile, std::uint32_t context,
                                             std::uint32_t fetch_instruction);

    // Both released through the node; the window is unmapped before the
    // descriptor is closed (members are destroyed in reverse).
    vyx_support::UniqueFd fd_;
    vyx_support::Mapping window_;
    NodeInterface* node_;
};

}  // namespace vyx_driver
