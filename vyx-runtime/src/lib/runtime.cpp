// The facade's two operations as the short sequences of driver steps they are.
// Resources follow the Device's lifetime: a device that fails to initialise or
// configure is dropped (unmapped and closed) before the error leaves.
#include "vyx_runtime.hpp"

#include "vyx_support/try.hpp"

namespace vyx_runtime {

using vyx_driver::Device;
using vyx_driver::Loader;

Result<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration,
                              vyx_driver::NodeInterface& node) {
    // Signals raised for device interrupts must never interrupt this thread,
    // so they are blocked before the node exists.
    VYX_RETURN_IF_ERROR(vyx_driver::block_device_interrupt_signals());
    VYX_ASSIGN_OR_RETURN(Device device, Device::open(device_path, node));
    VYX_RETURN_IF_ERROR(device.initialize());
    VYX_RETURN_IF_ERROR(device.replay_configuration(configuration));
    return Runtime(std::move(device));
}

Result<void> Runtime::load(const vyx_package::Application& application, std::span<const std::uint8_t> bootloader,
                           std::uint32_t final_mark, const vyx_driver::LoadProgress& progress,
                           vyx_driver::LoadTimings* timings, vyx_driver::TransportBuffers* buffers) {
    {
        VYX_ASSIGN_OR_RETURN(Loader loader, Loader::create(device_, bootloader));
        VYX_RETURN_IF_ERROR(loader.load(application, final_mark, progress, timings, buffers));
    }
    // Applied only now, once the application has reached its initial sync.
    for (const vyx_package::DeviceConfigWrite& write : application.device_config_writes) {
        VYX_RETURN_IF_ERROR(device_.write_config(write.offset, write.value));
    }
    return {};
}

}  // namespace vyx_runtime
