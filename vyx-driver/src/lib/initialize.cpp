// Bringing the device to a known state: the ICU reset with monitoring paused
// around it, the replay of a captured register image, and the waits on the
// hardware autoloader. Captured writes to the HSP synchronization registers
// belong to the host sync protocol, so the replay drops them and clears both.
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_driver/registers.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr std::array<std::uint8_t, 8> CONFIGURATION_MAGIC = {'V', 'Y', 'X', 'C', 'F', 'G', '1', 0};
constexpr std::size_t CONFIGURATION_HEADER = 12;
constexpr std::size_t CONFIGURATION_RECORD = 8;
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
    if (bytes.size() < CONFIGURATION_HEADER ||
        std::memcmp(bytes.data(), CONFIGURATION_MAGIC.data(), CONFIGURATION_MAGIC.size()) != 0) {
        return std::unexpected(DriverError::invalid("bad configuration image"));
    }
    auto register_writes = read_u32(bytes, 8);
    if (!register_writes) {
        return std::unexpected(std::move(register_writes.error()));
    }
    VYX_LOG(Level::Info, "vyx_driver", "replaying device configuration", {"register_writes", *register_writes});
    // 8 × a u32 count cannot overflow 64 bits.
    const std::uint64_t expected_size =
        CONFIGURATION_HEADER + CONFIGURATION_RECORD * static_cast<std::uint64_t>(*register_writes);
    if (bytes.size() != expected_size) {
        return std::unexpected(DriverError::invalid("bad configuration image size"));
    }
    std::uint32_t skipped = 0;
    for (std::size_t k = 0; k < *register_writes; ++k) {
        const std::size_t record = CONFIGURATION_HEADER + CONFIGURATION_RECORD * k;
        auto offset = read_u32(bytes, record);
        if (!offset) {
            return std::unexpected(std::move(offset.error()));
        }
        auto value = read_u32(bytes, record + 4);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        if (*offset == HSP_HOST_SYNC_MARK || *offset == HSP_SYNC_CONTROL_2) {
            ++skipped;
            continue;
        }
        if (auto written = write_config(*offset, *value); !written) {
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
