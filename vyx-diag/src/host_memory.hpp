// The host memory a run on the device model takes, and why the run is
// refused when that is more than the host has. On the model a tile's memory lives
// in the host's, a page as the tile first writes it, and every device of a
// run is checked at once: the run grows with devices x tiles, and a run
// too large for the host would be ended by the kernel's OOM killer midway,
// with no report at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checks/check.hpp"

namespace vyx_diag {

struct HostMemoryEstimate {
    std::size_t devices = 0;
    std::size_t tiles = 0;         // on each device
    std::uint64_t per_tile = 0;    // the most any chosen check's tile takes
    std::uint64_t per_device = 0;  // the model's own, whatever the tiles do
    std::uint64_t bytes() const { return devices * (per_device + tiles * per_tile); }
};

// What a run of `settings` on `devices` modelled devices takes at most.
HostMemoryEstimate model_host_memory(const CheckSettings& settings, std::size_t devices);

// The host memory a run may take, and where the figure comes from ("--host-memory").
struct HostMemory {
    std::uint64_t bytes = 0;
    std::string source;
};

// MemAvailable of the text of /proc/meminfo, in bytes; nothing when it has none.
std::optional<std::uint64_t> mem_available(std::string_view meminfo);

// "640 kB", "2.4 MB", "60.3 GB": decimal units, as free(1) -h --si prints them.
std::string size_text(std::uint64_t bytes);

// Why a run of `settings` on `devices` modelled devices is not started: its
// estimate is above `available`. Nothing when the run fits.
std::optional<std::string> beyond_host_memory(const CheckSettings& settings, std::size_t devices,
                                              const HostMemory& available);

}  // namespace vyx_diag
