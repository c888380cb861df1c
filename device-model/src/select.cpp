// Choosing the device node for a program: the real node unless VYX_DEVICE
// explicitly names the model, so that nothing ever runs on the model unasked.
// The real node is the caller's, so that the model never depends on the driver.
// With VYX_SIM_DEVICES=N the model answers /dev/vyx0 to /dev/vyx{N-1}, each
// device a model of its own.
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"

namespace device_model {

namespace {

constexpr std::string_view node_prefix = "/dev/vyx";

// The K of "/dev/vyxK".
std::optional<std::uint32_t> node_index(std::string_view path) {
    if (!path.starts_with(node_prefix)) {
        return std::nullopt;
    }
    return parse_device_index(path.substr(node_prefix.size()));
}

// The selection for VYX_DEVICE, with VYX_SIM_FAULTS applied as device
// `device` of `device_count` sees them (into a scratch set when the model has
// no such device: the list is checked all the same).
std::expected<NodeSelection, ModelError> select_with_faults(vyx_hw::NodeInterface& real, const Options& options,
                                                            std::uint32_t device, std::uint32_t device_count) {
    auto selection = select_node(std::getenv("VYX_DEVICE"), real, options);
    // Injected faults exist only on the model: VYX_SIM_FAULTS is read for it alone.
    const char* faults = std::getenv("VYX_SIM_FAULTS");
    const char* seed = std::getenv("VYX_SIM_SEED");
    if (selection && selection->model() != nullptr && (faults != nullptr || seed != nullptr)) {
        Faults scratch;
        Faults& target = device < device_count ? selection->model()->faults() : scratch;
        if (faults != nullptr) {
            if (auto applied = apply_fault_list(faults, options.tile_count, target, device, device_count); !applied) {
                return std::unexpected(applied.error());
            }
        }
        if (seed != nullptr) {
            if (auto applied = apply_fault_seed(seed, target); !applied) {
                return std::unexpected(applied.error());
            }
        }
    }
    return selection;
}

}  // namespace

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
    std::uint32_t device_count = 1;
    if (const char* device = std::getenv("VYX_DEVICE"); device != nullptr && std::string_view(device) == "sim") {
        auto count = modelled_device_count(std::getenv("VYX_SIM_DEVICES"));
        if (!count) {
            return std::unexpected(count.error());
        }
        device_count = *count;
    }
    return select_with_faults(real, options, 0, device_count);
}

std::expected<std::uint32_t, ModelError> modelled_device_count(const char* value) {
    if (value == nullptr) {
        return 1;
    }
    const std::string_view text(value);
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0 ||
        count > MAX_MODELLED_DEVICES) {
        return std::unexpected(ModelError(fmt::format("invalid VYX_SIM_DEVICES value {:?}: expected a device count from 1 to {}",
                                                      std::string(text), MAX_MODELLED_DEVICES)));
    }
    return count;
}

std::string device_node_path(std::uint32_t index) { return fmt::format("{}{}", node_prefix, index); }

std::optional<std::uint32_t> parse_device_index(std::string_view digits) {
    std::uint32_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    return index;
}

std::expected<NodeSelection, ModelError> select_device_from_env(const std::string& path, vyx_hw::NodeInterface& real,
                                                                Options options) {
    std::uint32_t device_count = 1;
    const char* device = std::getenv("VYX_DEVICE");
    if (device != nullptr && std::string_view(device) == "sim") {
        auto count = modelled_device_count(std::getenv("VYX_SIM_DEVICES"));
        if (!count) {
            return std::unexpected(count.error());
        }
        device_count = *count;
    }
    const std::optional<std::uint32_t> index = node_index(path);
    const bool answered = index && *index < device_count;
    // A path the model does not answer: the model's node is none that exists.
    options.node_path = answered ? path : std::string();
    return select_with_faults(real, options, answered ? *index : device_count, device_count);
}

}  // namespace device_model
