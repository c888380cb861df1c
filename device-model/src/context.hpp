// What every part of the model shares: the options, the fault knobs, the
// record of protocol violations and device time. Passed to each part
// explicitly; nothing is global.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vyx_device_model.hpp"

namespace device_model {

struct ModelContext {
    explicit ModelContext(const Options& options) : options(options) {}

    void violation(std::string text);

    Options options;
    Faults faults;
    // Loads (execute sentinels) since the model was made, and the chance
    // faults drawn for the latest one; none after a reset.
    std::uint64_t loads = 0;
    DrawnFaults drawn;
    std::vector<std::string> violations;
    // Host accesses since the model was made, and device time since then in
    // instructions of one context (see Options::instructions_per_second).
    std::uint64_t host_accesses = 0;
    std::uint64_t device_instructions = 0;

    // `instructions` of device time as a duration, rounded down.
    std::chrono::nanoseconds duration_of(std::uint64_t instructions) const {
        const auto ns = static_cast<unsigned __int128>(instructions) * 1'000'000'000u / options.instructions_per_second;
        return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    }
    // The instructions `duration` of device time holds, rounded up, so that
    // any sleep lets time pass.
    std::uint64_t instructions_in(std::chrono::nanoseconds duration) const {
        if (duration <= std::chrono::nanoseconds::zero()) {
            return 0;
        }
        const auto product = static_cast<unsigned __int128>(duration.count()) * options.instructions_per_second;
        return static_cast<std::uint64_t>((product + 999'999'999u) / 1'000'000'000u);
    }
};

// A part of the device that moves with device time: `advance` is one host
// access worth of work, `reset` returns the part to power-on.
class Clocked {
public:
    virtual ~Clocked() = default;
    virtual void advance() {}
    virtual void reset() = 0;
};

// A part answering a range of configuration registers.
class RegisterBlock : public Clocked {
public:
    virtual std::uint32_t load(std::uint32_t offset) = 0;
    virtual void store(std::uint32_t offset, std::uint32_t value) = 0;
};

// Whether every page of [address, address + size) is mapped in this process.
bool host_range_mapped(std::uint64_t address, std::uint64_t size);

}  // namespace device_model
