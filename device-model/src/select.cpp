// Choosing the device node for a program: the real node unless VYX_DEVICE
// explicitly names the model, so that nothing ever runs on the model unasked.
#include <cstdlib>

#include <fmt/format.h>

#include "vyx_device_model.hpp"

namespace device_model {

std::expected<NodeSelection, ModelError> select_node(const char* device, const Options& options) {
    NodeSelection selection;
    if (device == nullptr) {
        selection.node_ = &vyx_driver::linux_node();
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

std::expected<NodeSelection, ModelError> select_node_from_env(const Options& options) {
    return select_node(std::getenv("VYX_DEVICE"), options);
}

}  // namespace device_model
