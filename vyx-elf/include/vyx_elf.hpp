// The vyx_elf module: kernel toolchain and artifact cache, kernel object
// inspection, section reachability and relocation, and the tile image linker.
#pragma once

#include "vyx_elf/error.hpp"
#include "vyx_elf/inspect.hpp"
#include "vyx_elf/link.hpp"
#include "vyx_elf/object.hpp"
#include "vyx_elf/relocate.hpp"
#include "vyx_elf/toolchain.hpp"
