// The runtime facade: the entry layer a host program uses to reach the
// device. `Runtime::open` brings a device from its node to a configured state,
// `Runtime::load` puts an application onto it, and `Runtime::device` hands out
// the open device for direct inspection (tile debug reads).
//
// Every failure is a driver error wrapped whole, so the caller's report shows
// "driver error: " followed by the driver's own chain.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyx_driver.hpp"
#include "vyx_package.hpp"
#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"

namespace vyx_runtime {

struct RuntimeErrorRows {
    // A driver failure: "driver error: {}".
    using Driver = vyx_support::Wrapped<"driver error: {}", vyx_driver::DriverError>;
    using Variant = std::variant<Driver>;
};

class RuntimeError final : public vyx_support::ErrorTable<RuntimeErrorRows> {
public:
    using ErrorTable::ErrorTable;
    // The wrapped driver error (the only variant).
    const vyx_driver::DriverError& driver_error() const { return std::get<Driver>(variant()).error; }
};

template <typename T>
using Result = std::expected<T, RuntimeError>;

class Runtime {
public:
    // Blocks every signal of the calling thread, opens the node at
    // `device_path`, initialises the device and replays `configuration` (a
    // whole "VYXCFG1" image). A failure after the open closes the device again.
    static Result<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                                vyx_driver::NodeInterface& node = vyx_driver::linux_node());

    // The owned device, valid as long as the runtime.
    vyx_driver::Device& device() { return device_; }
    const vyx_driver::Device& device() const { return device_; }

    // Installs the bootloader (the ELF file's bytes), transports every tile
    // image up to the application's initial synchronization (`final_mark`, 0:
    // the number of batches), then applies the application's device
    // configuration writes in order. The first failing write ends the call;
    // earlier writes stay. `progress`, when set, hears of every loaded batch;
    // `timings`, when set, gets the transport's handshakes; the transport
    // buffer comes from `buffers` when set.
    Result<void> load(const vyx_package::Application& application, std::span<const std::uint8_t> bootloader,
                      std::uint32_t final_mark, const vyx_driver::LoadProgress& progress = {},
                      vyx_driver::LoadTimings* timings = nullptr, vyx_driver::TransportBuffers* buffers = nullptr);

private:
    explicit Runtime(vyx_driver::Device device) : device_(std::move(device)) {}

    vyx_driver::Device device_;
};

}  // namespace vyx_runtime
