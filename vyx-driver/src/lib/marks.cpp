// Host synchronization marks: 16-bit values in the two HSP synchronization
// control registers. The host raises a mark and polls until the device brings
// the register to the value it expects.
#include <fmt/format.h>

#include "vyx_driver/device.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::microseconds(100);

}  // namespace

Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) {
    if (mark > HSP_MARK_MASK) {
        return std::unexpected(DriverError::invalid("HSP mark out of range"));
    }
    if (reg != HSP_HOST_SYNC_MARK && reg != HSP_SYNC_CONTROL_2) {
        return std::unexpected(
            DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
    }
    if (auto written = write_config(reg, mark); !written) {
        return written;
    }
    // The read-back completes the write.
    if (auto read = read_config(reg); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return {};
}

Result<void> Device::set_mark(std::uint32_t mark) { return write_sync_mark(HSP_HOST_SYNC_MARK, mark); }

Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout) {
    VYX_LOG(Level::Trace, "vyx_driver", "waiting for HSP mark", {"register", fmt::format("0x{:x}", reg)},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
    const auto deadline = node_->now() + timeout;
    while (true) {
        auto value = read_config(reg);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        const std::uint32_t observed = *value & HSP_MARK_MASK;
        if (observed == expected) {
            VYX_LOG(Level::Trace, "vyx_driver", "observed HSP mark", {"register", fmt::format("0x{:x}", reg)},
                    {"observed", observed});
            return {};
        }
        if (node_->now() >= deadline) {
            return std::unexpected(DriverError::timeout(
                fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
        }
        node_->sleep_for(POLL_INTERVAL);
    }
}

}  // namespace vyx_driver
