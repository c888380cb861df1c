// Tile topology and tile instruction encoding: the table between logical and
// physical tile numbers, and the only place where instruction words are built.
#pragma once

#include "vyx_exchange/encode.hpp"
#include "vyx_exchange/error.hpp"
#include "vyx_exchange/topology.hpp"
