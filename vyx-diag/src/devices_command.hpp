// The --devices form of the program: the device list resolved, the node of
// each device selected (VYX_DEVICE=sim: the device model), the run bounded
// by the time limit.
#pragma once

#include <string>

#include "vyx_device_model.hpp"
#include "vyx_diag/diag.hpp"

namespace vyx_diag {

// Checks the devices of `list` ("all" or a device list) with `options`;
// returns the exit status.
int run_devices_command(const Options& options, const std::string& list, const device_model::Environment& environment);

}  // namespace vyx_diag
