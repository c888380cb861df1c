// The device driver: the node seam, device access and the loading protocols.
#pragma once

#include "vyx_driver/buffers.hpp"
#include "vyx_driver/device.hpp"
#include "vyx_driver/error.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_driver/node.hpp"
#include "vyx_driver/tile_exception.hpp"
