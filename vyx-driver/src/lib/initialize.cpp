// Bringing the device to a known state: the ICU reset with monitoring paused
// around it, the replay of a captured register image, and the waits on the
// hardware autoloader. Captured writes to the HSP synchronization registers
// belong to the host sync protocol, so the replay drops them and clears both.
#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/poll.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

// The pause between reads of the autoloader control register.
constexpr auto POLL_INTERVAL = std::chrono::microseconds(100);

}  // namespace

// The failure of any step returns at once. If the reset request or its reply check fails,
// monitoring stays stopped, because restarting it comes after.
Result<void> Device::initialize() {
    VYX_LOG(Level::Info, "vyx_driver", "initializing VYX device");
    VYX_RETURN_IF_ERROR(ioctl_value(vyx_hw::IOCTL_STOP_MONITORING, 0, "stop monitoring"));
    vyx_hw::MailboxMessage reset{};
    reset.words[0] = vyx_hw::ICU_RESET_REQUEST;
    VYX_ASSIGN_OR_RETURN(auto reply, mailbox(reset));
    // Only the bits in ICU_REPLY_MASK are compared, so other bits of the reply word do not affect
    // the check.
    if ((reply.words[0] & vyx_hw::ICU_REPLY_MASK) != vyx_hw::ICU_RESET_REPLY) {
        return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
    }
    VYX_RETURN_IF_ERROR(ioctl_value(vyx_hw::IOCTL_START_MONITORING, 0, "start monitoring"));
    VYX_RETURN_IF_ERROR(ioctl_value(vyx_hw::IOCTL_ACCUMULATE_ERRORS, 0, "accumulate errors"));
    VYX_RETURN_IF_ERROR(ioctl_value(vyx_hw::IOCTL_NOTIFY_RESET, 0, "notify reset"));
    std::uint32_t secondary_id = 0;
    // The secondary ID is passed as a pointer to a zero word, unlike the primary ID, which open
    // passes by value.
    VYX_RETURN_IF_ERROR(ioctl_pointer(vyx_hw::IOCTL_SET_SECONDARY_VYX_ID, &secondary_id, "set secondary VYX ID"));
    VYX_LOG(Level::Info, "vyx_driver", "VYX device initialized");
    return {};
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> bytes) {
    // The header gives the count of register writes, and that count bounds the record parse that
    // follows.
    auto register_writes = vyx_hw::parse_config_image_header(bytes);
    if (!register_writes) {
        return std::unexpected(DriverError::invalid(register_writes.error().message()));
    }
    VYX_LOG(Level::Info, "vyx_driver", "replaying device configuration", {"register_writes", *register_writes});
    auto writes = vyx_hw::parse_config_image_records(bytes, *register_writes);
    if (!writes) {
        return std::unexpected(DriverError::invalid(writes.error().message()));
    }
    std::uint32_t skipped = 0;
    for (const vyx_hw::ConfigWrite& write : *writes) {
        // Writes to either sync register are only counted for the log. All other writes are
        // applied in captured order, and the first offset that write_config rejects stops the
        // replay.
        if (write.offset == vyx_hw::HSP_HOST_SYNC_MARK || write.offset == vyx_hw::HSP_SYNC_CONTROL_2) {
            ++skipped;
            continue;
        }
        VYX_RETURN_IF_ERROR(write_config(write.offset, write.value));
    }
    // The sync registers are cleared after the replay, so they end at zero whatever the captured
    // image held.
    VYX_RETURN_IF_ERROR(clear_host_sync_marks());
    VYX_LOG(Level::Debug, "vyx_driver", "discarded captured HSP protocol writes",
            {"skipped_host_sync_writes", skipped});
    return {};
}

Result<void> Device::clear_host_sync_marks() {
    // Each register is written with 0 and then read back. Only the bits under HSP_MARK_MASK must
    // read zero; the other bits are ignored.
    for (std::uint32_t reg : {vyx_hw::HSP_HOST_SYNC_MARK, vyx_hw::HSP_SYNC_CONTROL_2}) {
        VYX_RETURN_IF_ERROR(write_config(reg, 0));
        VYX_ASSIGN_OR_RETURN(auto observed, read_config(reg));
        if ((observed & vyx_hw::HSP_MARK_MASK) != 0) {
            return std::unexpected(DriverError::invalid(
                fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed & vyx_hw::HSP_MARK_MASK)));
        }
    }
    return {};
}

Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
    // The deadline is computed once, as now() + timeout. The control register is then reread every
    // POLL_INTERVAL until the busy bit reads clear.
    VYX_ASSIGN_OR_RETURN(auto outcome, vyx_support::poll_until(*node_, node_->now() + timeout, POLL_INTERVAL,
                                                               [&]() -> Result<bool> {
        VYX_ASSIGN_OR_RETURN(auto control, read_config(vyx_hw::AUTOLOADER_CONTROL));
        return (control & vyx_hw::AUTOLOADER_CONTROL_BUSY) == 0;
    }));
    if (outcome == vyx_support::PollOutcome::TimedOut) {
        return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    return {};
}

}  // namespace vyx_driver
