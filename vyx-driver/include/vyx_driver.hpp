// The device driver: the node seam, device access and the loading protocols.
#pragma once

#include "vyx_driver/node.hpp"
