// Messages and causes of ElfError.
#include "vyx_elf/error.hpp"

#include <fmt/format.h>

#include "vyx_support/overload.hpp"

namespace vyx_elf {

std::string ElfError::message() const {
    return std::visit(
        vyx_support::Overload{
            [](const Io& io) {
                if (io.context.empty()) {
                    return fmt::format("I/O error: {}", io.error.message());
                }
                return fmt::format("I/O error: {}: {}", io.context, io.error.message());
            },
            [](const Object& object) { return fmt::format("object error: {}", object.error.message()); },
            [](const Json& json) { return fmt::format("JSON error: {}", json.error.message()); },
            [](const Tool& tool) { return fmt::format("tool failed: {}", tool.text); },
            [](const Link& link) { return fmt::format("link error: {}", link.text); },
        },
        value_);
}

const vyx_support::Error* ElfError::cause() const {
    return std::visit(vyx_support::Overload{
                          [](const Io& io) -> const vyx_support::Error* { return &io.error; },
                          [](const Object& object) -> const vyx_support::Error* { return &object.error; },
                          [](const Json& json) -> const vyx_support::Error* { return &json.error; },
                          [](const Tool&) -> const vyx_support::Error* { return nullptr; },
                          [](const Link&) -> const vyx_support::Error* { return nullptr; },
                      },
                      value_);
}

}  // namespace vyx_elf
