// The transport stage of a load, apart from the resources it runs in: every
// batch written into an attached, zeroed transport buffer and handed over,
// then the execute sentinel and the initial synchronization.
#pragma once

#include <cstdint>
#include <span>

#include "vyx_driver/device.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_package/application.hpp"

namespace vyx_driver::detail {

// `buffer` is the whole transport buffer, all zero when called.
Result<void> transport_tiles(Device& device, const vyx_package::Application& app, std::span<std::uint8_t> buffer,
                             std::uint32_t final_mark, const LoadProgress& progress = {},
                             LoadTimings* timings = nullptr);

}  // namespace vyx_driver::detail
