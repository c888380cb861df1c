// Tile program generation: the tile program model, the tile code assembler,
// emission and validation of tile programs, and the tile memory map.
#pragma once

#include "vyx_codegen/emit.hpp"
#include "vyx_codegen/error.hpp"
#include "vyx_codegen/memory.hpp"
#include "vyx_codegen/program.hpp"
#include "vyx_codegen/tile_code.hpp"
