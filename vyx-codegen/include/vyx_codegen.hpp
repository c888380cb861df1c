// Tile program generation: the tile program model, the tile code assembler,
// emission and validation of tile programs, and the tile memory map; and
// package building: the static runtime linked per tile into a validated
// application.
#pragma once

#include "vyx_codegen/emit.hpp"
#include "vyx_codegen/error.hpp"
#include "vyx_codegen/kernel.hpp"
#include "vyx_codegen/memory.hpp"
#include "vyx_codegen/package.hpp"
#include "vyx_codegen/package_error.hpp"
#include "vyx_codegen/program.hpp"
#include "vyx_codegen/tile_code.hpp"
