// The vyx_elf module: kernel object inspection, section reachability and
// relocation, and the tile image linker (library vyx_elf); the kernel
// toolchain and artifact cache (library vyx_elf_toolchain, which links
// libcrypto and spawns child programs).
#pragma once

#include "vyx_elf/error.hpp"
#include "vyx_elf/inspect.hpp"
#include "vyx_elf/link.hpp"
#include "vyx_elf/object.hpp"
#include "vyx_elf/relocate.hpp"
#include "vyx_elf/toolchain.hpp"
