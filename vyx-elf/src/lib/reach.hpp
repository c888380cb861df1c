// Internal form of the reachability walk: one flag per section and object,
// which the linker consults without building a set.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/object.hpp"

namespace vyx_elf::detail {

// retained[object][section index]
using RetainedSections = std::vector<std::vector<bool>>;

std::expected<RetainedSections, ElfError> mark_reachable(std::span<const ElfObject> objects,
                                                         std::span<const std::string> root_symbols);

}  // namespace vyx_elf::detail
