// Messages and causes of the package build error.
#include "vyx_codegen/package_error.hpp"

#include <fmt/format.h>

#include "vyx_support/overload.hpp"

namespace vyx_codegen {

// Each alternative puts its own category text in front of the wrapped error's message. Invalid
// wraps no error, so it uses its own text.
std::string PackageBuildError::message() const {
    return std::visit(
        vyx_support::Overload{
            [](const Codegen& e) { return fmt::format("code generation failed: {}", e.error.message()); },
            [](const Elf& e) { return fmt::format("ELF processing failed: {}", e.error.message()); },
            [](const Exchange& e) { return fmt::format("exchange encoding failed: {}", e.error.message()); },
            [](const Package& e) { return fmt::format("package construction failed: {}", e.error.message()); },
            [](const Io& e) { return fmt::format("I/O error: {}", e.error.message()); },
            [](const Integer& e) { return fmt::format("integer conversion failed: {}", e.error.message()); },
            [](const Invalid& e) { return fmt::format("invalid package build: {}", e.text); },
        },
        value_);
}

// Invalid yields nullptr. Every other alternative yields the address of the error it holds inside
// value_, which stays valid only while this object lives and value_ is not reassigned.
const vyx_support::Error* PackageBuildError::cause() const {
    return std::visit(vyx_support::Overload{
                          [](const Invalid&) -> const vyx_support::Error* { return nullptr; },
                          [](const auto& e) -> const vyx_support::Error* { return &e.error; },
                      },
                      value_);
}

}  // namespace vyx_codegen
