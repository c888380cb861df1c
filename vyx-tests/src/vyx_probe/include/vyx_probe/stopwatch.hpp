// How long the phases of a run take: on the host's wall clock, and on the
// device's own clock as well where the node keeps one (the device model;
// hardware's node clock is the host's).
#pragma once

#include <chrono>
#include <optional>

#include "vyx_driver.hpp"

namespace vyx_probe {

struct Lap {
    std::chrono::nanoseconds wall{0};
    std::optional<std::chrono::nanoseconds> device;  // where the node keeps device time
};

class Stopwatch {
public:
    explicit Stopwatch(vyx_driver::NodeInterface* node)
        : node_(node != nullptr && node->keeps_device_time() ? node : nullptr) {
        if (node_ != nullptr) {
            device_start_ = node_->now();
        }
    }

    // The time since the stopwatch was made or since the last lap.
    Lap lap() {
        const auto now = std::chrono::steady_clock::now();
        Lap lap{.wall = now - start_, .device = std::nullopt};
        start_ = now;
        if (node_ != nullptr) {
            const auto device_now = node_->now();
            lap.device = device_now - device_start_;
            device_start_ = device_now;
        }
        return lap;
    }

private:
    vyx_driver::NodeInterface* node_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    vyx_driver::NodeInterface::Clock::time_point device_start_{};
};

}  // namespace vyx_probe
