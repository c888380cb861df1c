// The hardware contract: everything the driver and the device (or its model)
// must agree on, written once.
#pragma once

#include "vyx_hw/config_image.hpp"
#include "vyx_hw/node.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_hw/requests.hpp"
#include "vyx_hw/transport.hpp"
