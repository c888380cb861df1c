// Host synchronization marks: 16-bit values in the two HSP synchronization
// control registers. The host raises a mark and polls until the device brings
// the register to the value it expects.
#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/poll.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

// Checks that the mark fits HSP_MARK_MASK and that reg is one of the two sync registers before
// anything is written.
Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) {
    if (mark > vyx_hw::HSP_MARK_MASK) {
        return std::unexpected(DriverError::invalid("HSP mark out of range"));
    }
    if (reg != vyx_hw::HSP_HOST_SYNC_MARK && reg != vyx_hw::HSP_SYNC_CONTROL_2) {
        return std::unexpected(
            DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
    }
    VYX_RETURN_IF_ERROR(write_config(reg, mark));
    // The read-back completes the write.
    VYX_RETURN_IF_ERROR(read_config(reg));
    return {};
}

// The host's own mark always goes to HSP_HOST_SYNC_MARK, with the same range check.
Result<void> Device::set_mark(std::uint32_t mark) { return write_sync_mark(vyx_hw::HSP_HOST_SYNC_MARK, mark); }

// Polls reg every interval until its masked value equals expected, or until now() + timeout
// passes.
Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds interval) {
    VYX_LOG(Level::Trace, "vyx_driver", "waiting for HSP mark", {"register", fmt::format("0x{:x}", reg)},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
    // Kept outside the predicate so the timeout message can report the last value read; it stays 0
    // if no read took place.
    std::uint32_t observed = 0;
    VYX_ASSIGN_OR_RETURN(auto outcome, vyx_support::poll_until(*node_, node_->now() + timeout, interval,
                                                               [&]() -> Result<bool> {
        VYX_ASSIGN_OR_RETURN(auto value, read_config(reg));
        // Only the 16-bit mark field is compared, so a register reading 0x10002 counts as mark 2.
        observed = value & vyx_hw::HSP_MARK_MASK;
        return observed == expected;
    }));
    if (outcome == vyx_support::PollOutcome::TimedOut) {
        return std::unexpected(DriverError::timeout(
            fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
    }
    VYX_LOG(Level::Trace, "vyx_driver", "observed HSP mark", {"register", fmt::format("0x{:x}", reg)},
            {"observed", observed});
    return {};
}

}  // namespace vyx_driver
