// The message of an I/O failure, which names its path when it has one.
#include "vyx_elf/error.hpp"

#include <fmt/format.h>

namespace vyx_elf {

std::string ElfErrorRows::Io::message() const {
    if (context.empty()) {
        return fmt::format("I/O error: {}", error.message());
    }
    return fmt::format("I/O error: {}: {}", context, error.message());
}

}  // namespace vyx_elf
