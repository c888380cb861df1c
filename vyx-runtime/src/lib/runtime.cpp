// The facade's two operations as the short sequences of driver steps they are.
// Resources follow the Device's lifetime: a device that fails to initialise or
// configure is dropped (unmapped and closed) before the error leaves.
#include "vyx_runtime.hpp"

namespace vyx_runtime {

using vyx_driver::Device;
using vyx_driver::Loader;

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              vyx_driver::NodeInterface& node) {
    // Signals raised for device interrupts must never interrupt this thread,
    // so they are blocked before the node exists.
    if (auto blocked = vyx_driver::block_device_interrupt_signals(); !blocked) {
        return std::unexpected(RuntimeError(std::move(blocked.error())));
    }
    auto device = Device::open(device_path, node);
    if (!device) {
        return std::unexpected(RuntimeError(std::move(device.error())));
    }
    if (auto initialized = device->initialize(); !initialized) {
        return std::unexpected(RuntimeError(std::move(initialized.error())));
    }
    if (auto replayed = device->replay_configuration(configuration); !replayed) {
        return std::unexpected(RuntimeError(std::move(replayed.error())));
    }
    return Runtime(std::move(*device));
}

Result<void> Runtime::load(const vyx_package::Application& application, std::span<const std::uint8_t> bootloader,
                           std::uint32_t final_mark) {
    {
        auto loader = Loader::create(device_, bootloader);
        if (!loader) {
            return std::unexpected(RuntimeError(std::move(loader.error())));
        }
        if (auto loaded = loader->load(application, final_mark); !loaded) {
            return std::unexpected(RuntimeError(std::move(loaded.error())));
        }
    }
    // Applied only now, once the application has reached its initial sync.
    for (const vyx_package::DeviceConfigWrite& write : application.device_config_writes) {
        if (auto written = device_.write_config(write.offset, write.value); !written) {
            return std::unexpected(RuntimeError(std::move(written.error())));
        }
    }
    return {};
}

}  // namespace vyx_runtime
