// Messages and causes of the driver's error value.
#include "vyx_driver/error.hpp"

#include <fmt/format.h>

#include "vyx_support/overload.hpp"

namespace vyx_driver {

std::string DriverError::message() const {
    return std::visit(
        vyx_support::Overload{
            [](const Io& io) { return fmt::format("{}: {}", io.operation, io.source.message()); },
            [](const Invalid& invalid) { return fmt::format("invalid device data: {}", invalid.text); },
            [](const Timeout& timeout) { return fmt::format("device timeout: {}", timeout.text); },
            [](const Package& package) { return fmt::format("package error: {}", package.error.message()); },
            [](const Elf& elf) { return fmt::format("ELF error: {}", elf.error.message()); },
        },
        variant_);
}

const vyx_support::Error* DriverError::cause() const {
    return std::visit(
        vyx_support::Overload{
            [](const Io& io) -> const vyx_support::Error* { return &io.source; },
            [](const Invalid&) -> const vyx_support::Error* { return nullptr; },
            [](const Timeout&) -> const vyx_support::Error* { return nullptr; },
            [](const Package& package) -> const vyx_support::Error* { return &package.error; },
            [](const Elf& elf) -> const vyx_support::Error* { return &elf.error; },
        },
        variant_);
}

DriverError io_error(std::string_view operation) {
    return DriverError::Io{std::string(operation), vyx_support::OsError::last()};
}

}  // namespace vyx_driver
