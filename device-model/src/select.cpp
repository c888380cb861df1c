// Choosing the device node for a program: the real node unless VYX_DEVICE
// explicitly names the model, so that nothing ever runs on the model unasked.
// The environment comes as a value its program's main read.
// The real node is the caller's, so that the model never depends on the driver.
// With VYX_SIM_DEVICES=N the model answers /dev/vyx0 to /dev/vyx{N-1}, each
// device a model of its own.
#include <charconv>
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

// A number from 1 to `most`, or nothing.
std::optional<std::uint32_t> count_from(std::string_view text, std::uint32_t most) {
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0 || count > most) {
        return std::nullopt;
    }
    return count;
}

}  // namespace

std::expected<bool, ModelError> Environment::wants_model() const {
    if (!device) {
        return false;
    }
    if (*device != "sim") {
        return std::unexpected(ModelError(fmt::format("unknown VYX_DEVICE value {:?}: expected \"sim\" or unset", *device)));
    }
    return true;
}

std::expected<Options, ModelError> Environment::model_options(Options base) const {
    if (threads) {
        const auto count = count_from(*threads, MAX_MODEL_THREADS);
        if (!count) {
            return std::unexpected(ModelError(fmt::format(
                "invalid VYX_SIM_THREADS value \"{}\": expected a thread count from 1 to {}", *threads, MAX_MODEL_THREADS)));
        }
        base.threads = *count;
    }
    if (clock) {
        if (*clock == "device") {
            base.clock = ModelClock::Device;
        } else if (*clock == "wall") {
            base.clock = ModelClock::Wall;
        } else {
            return std::unexpected(
                ModelError(fmt::format("invalid VYX_SIM_CLOCK value {:?}: expected \"device\" or \"wall\"", *clock)));
        }
    }
    return base;
}

std::expected<NodeSelection, ModelError> select_device_node(const Environment& environment, vyx_hw::NodeInterface& real,
                                                            const Options& options, std::uint32_t device,
                                                            std::uint32_t device_count) {
    NodeSelection selection;
    selection.real_ = &real;
    auto model = environment.wants_model();
    if (!model) {
        return std::unexpected(model.error());
    }
    if (!*model) {
        return selection;
    }
    auto resolved = environment.model_options(options);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    auto made = DeviceModel::create(*resolved);
    if (!made) {
        return std::unexpected(made.error());
    }
    selection.model_ = std::move(*made);
    // Injected faults exist only on the model. They are checked whichever
    // device they name, and set into a scratch set when the model has no such
    // device.
    Faults scratch;
    Faults& target = device < device_count ? selection.model_->faults() : scratch;
    if (environment.faults) {
        if (auto applied = apply_fault_list(*environment.faults, resolved->tile_count, target, device, device_count); !applied) {
            return std::unexpected(applied.error());
        }
    }
    if (environment.seed) {
        if (auto applied = apply_fault_seed(*environment.seed, target); !applied) {
            return std::unexpected(applied.error());
        }
    }
    return selection;
}

std::expected<NodeSelection, ModelError> select_node(const Environment& environment, vyx_hw::NodeInterface& real,
                                                     const Options& options) {
    auto count = modelled_device_count(environment);
    if (!count) {
        return std::unexpected(count.error());
    }
    return select_device_node(environment, real, options, 0, *count);
}

std::expected<std::uint32_t, ModelError> modelled_device_count(const Environment& environment) {
    auto model = environment.wants_model();
    if (!model) {
        return std::unexpected(model.error());
    }
    if (!*model || !environment.devices) {
        return 1;
    }
    const auto count = count_from(*environment.devices, MAX_MODELLED_DEVICES);
    if (!count) {
        return std::unexpected(ModelError(fmt::format("invalid VYX_SIM_DEVICES value {:?}: expected a device count from 1 to {}",
                                                      *environment.devices, MAX_MODELLED_DEVICES)));
    }
    return *count;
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

std::expected<NodeSelection, ModelError> select_device(const std::string& path, const Environment& environment,
                                                       vyx_hw::NodeInterface& real, Options options) {
    auto count = modelled_device_count(environment);
    if (!count) {
        return std::unexpected(count.error());
    }
    const std::optional<std::uint32_t> index = node_index(path);
    const bool answered = index && *index < *count;
    // A path the model does not answer: the model's node is none that exists.
    options.node_path = answered ? path : std::string();
    return select_device_node(environment, real, options, answered ? *index : *count, *count);
}

}  // namespace device_model
