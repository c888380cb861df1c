// Bringing the device to a known state: the ICU reset with monitoring paused
// around it, the replay of a captured register image, and the waits on the
// hardware autoloader. Captured writes to the HSP synchronization registers
// belong to the host sync protocol, so the replay drops them and clears both.
#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::microseconds(100);

}  // namespace

Result<void> Device::initialize() {
    VYX_LOG(Level::Info, "vyx_driver", "initializing VYX device");
    if (auto done = ioctl_value(IOCTL_STOP_MONITORING, 0, "stop monitoring"); !done) {
        return done;
    }
    MailboxMessage reset{};
    reset.words[0] = ICU_RESET_REQUEST;
    auto reply = mailbox(reset);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if ((reply->words[0] & ICU_REPLY_MASK) != ICU_RESET_REPLY) {
        return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
    }
    if (auto done = ioctl_value(IOCTL_START_MONITORING, 0, "start monitoring"); !done) {
        return done;
    }
    if (auto done = ioctl_value(IOCTL_ACCUMULATE_ERRORS, 0, "accumulate errors"); !done) {
        return done;
    }
    if (auto done = ioctl_value(IOCTL_NOTIFY_RESET, 0, "notify reset"); !done) {
        return done;
    }
    std::uint32_t secondary_id = 0;
    if (auto done = ioctl_pointer(IOCTL_SET_SECONDARY_VYX_ID, &secondary_id, "set secondary VYX ID"); !done) {
        return done;
    }
    VYX_LOG(Level::Info, "vyx_driver", "VYX device initialized");
    return {};
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> bytes) {
    auto register_writes = parse_config_image_header(bytes);
    if (!register_writes) {
        return std::unexpected(DriverError::invalid(register_writes.error().message()));
    }
    VYX_LOG(Level::Info, "vyx_driver", "replaying device configuration", {"register_writes", *register_writes});
    auto writes = parse_config_image_records(bytes, *register_writes);
    if (!writes) {
        return std::unexpected(DriverError::invalid(writes.error().message()));
    }
    std::uint32_t skipped = 0;
    for (const ConfigWrite& write : *writes) {
        if (write.offset == HSP_HOST_SYNC_MARK || write.offset == HSP_SYNC_CONTROL_2) {
            ++skipped;
            continue;
        }
        if (auto written = write_config(write.offset, write.value); !written) {
            return written;
        }
    }
    if (auto cleared = clear_host_sync_marks(); !cleared) {
        return cleared;
    }
    VYX_LOG(Level::Debug, "vyx_driver", "discarded captured HSP protocol writes",
            {"skipped_host_sync_writes", skipped});
    return {};
}

Result<void> Device::clear_host_sync_marks() {
    for (std::uint32_t reg : {HSP_HOST_SYNC_MARK, HSP_SYNC_CONTROL_2}) {
        if (auto written = write_config(reg, 0); !written) {
            return written;
        }
        auto observed = read_config(reg);
        if (!observed) {
            return std::unexpected(std::move(observed.error()));
        }
        if ((*observed & HSP_MARK_MASK) != 0) {
            return std::unexpected(DriverError::invalid(
                fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, *observed & HSP_MARK_MASK)));
        }
    }
    return {};
}

Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
    const auto deadline = node_->now() + timeout;
    while (true) {
        auto control = read_config(AUTOLOADER_CONTROL);
        if (!control) {
            return std::unexpected(std::move(control.error()));
        }
        if ((*control & AUTOLOADER_CONTROL_BUSY) == 0) {
            return {};
        }
        if (node_->now() >= deadline) {
            return std::unexpected(DriverError::timeout("hardware autoloader"));
        }
        node_->sleep_for(POLL_INTERVAL);
    }
}

}  // namespace vyx_driver
