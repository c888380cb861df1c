// The register map the driver writes, as the hardware contract states it
// (vyx_hw/registers.hpp), under the driver's namespace.
#pragma once

#include "vyx_driver/node.hpp"
