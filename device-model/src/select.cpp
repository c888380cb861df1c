// Choosing the device node for a program: the real node unless VYX_DEVICE
// explicitly names the model, so that nothing ever runs on the model unasked.
// The real node is the caller's, so that the model never depends on the driver.
#include <cstdlib>

#include <fmt/format.h>

#include "vyx_device_model.hpp"

namespace device_model {

std::expected<NodeSelection, ModelError> select_node(const char* device, vyx_hw::NodeInterface& real,
                                                     const Options& options) {
    NodeSelection selection;
    selection.real_ = &real;
    if (device == nullptr) {
        return selection;
    }
    if (std::string_view(device) != "sim") {
        return std::unexpected(ModelError(fmt::format("unknown VYX_DEVICE value {:?}: expected \"sim\" or unset", device)));
    }
    auto model = DeviceModel::create(options);
    if (!model) {
        return std::unexpected(model.error());
    }
    selection.model_ = std::move(*model);
    return selection;
}

std::expected<NodeSelection, ModelError> select_node_from_env(vyx_hw::NodeInterface& real, const Options& options) {
    auto selection = select_node(std::getenv("VYX_DEVICE"), real, options);
    // Injected faults exist only on the model: VYX_SIM_FAULTS is read for it alone.
    const char* faults = std::getenv("VYX_SIM_FAULTS");
    if (selection && selection->model() != nullptr && faults != nullptr) {
        if (auto applied = apply_fault_list(faults, options.tile_count, selection->model()->faults()); !applied) {
            return std::unexpected(applied.error());
        }
    }
    return selection;
}

}  // namespace device_model
