// Several modelled devices in one process. VYX_SIM_DEVICES=N (with
// VYX_DEVICE=sim) makes the model answer /dev/vyx0 to /dev/vyx{N-1}; each is
// a model of its own, with its own registers, tiles and faults, so threads
// that each drive one device share nothing. Unset, the model answers
// /dev/vyx0 alone, as before.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyx_device_model.hpp"

namespace device_model {

// Most devices VYX_SIM_DEVICES may ask for.
inline constexpr std::uint32_t MAX_MODELLED_DEVICES = 64;

// The devices the environment models: 1 unless VYX_DEVICE asks for the model
// and VYX_SIM_DEVICES says otherwise; a VYX_SIM_DEVICES value that is not a
// number from 1 to MAX_MODELLED_DEVICES is an error naming the value.
std::expected<std::uint32_t, ModelError> modelled_device_count(const Environment& environment);

// "/dev/vyx" followed by `index`.
std::string device_node_path(std::uint32_t index);

// The K that names a device, in its node path "/dev/vyxK" and in a fault
// prefix "vyxK:" alike: decimal digits without a leading zero ("0" itself
// aside), as the kernel names its nodes. Nothing for any other text, such as
// "01", "0x1" or "+1".
std::optional<std::uint32_t> parse_device_index(std::string_view digits);

// The node for the device at `path`, as the environment selects it: `real`
// when VYX_DEVICE is unset; else a model of its own, with the faults
// VYX_SIM_FAULTS gives that device. A path the model does not answer gives a
// model whose open fails with ENOENT, as a missing node would.
std::expected<NodeSelection, ModelError> select_device(const std::string& path, const Environment& environment,
                                                       vyx_hw::NodeInterface& real, Options options = {});

}  // namespace device_model
