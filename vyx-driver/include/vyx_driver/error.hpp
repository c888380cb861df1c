// The driver's error value: one tagged variant with a fixed message per kind,
// declared as a table of rows. Operating-system failures keep the failed
// step's name and the errno value; package and ELF reader errors are wrapped
// whole and stay reachable as causes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyx_elf/error.hpp"
#include "vyx_package/error.hpp"
#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"

namespace vyx_driver {

struct DriverErrorRows {
    // A failed system call: "{operation}: {os error}".
    struct Io {
        std::string operation;
        vyx_support::OsError source;

        std::string message() const { return operation + ": " + source.message(); }
        const vyx_support::Error* cause() const { return &source; }
    };
    // Data or arguments the device layer cannot accept.
    using Invalid = vyx_support::Described<"invalid device data: {}">;
    // A deadline that passed.
    using Timeout = vyx_support::Described<"device timeout: {}">;
    // An application package error.
    using Package = vyx_support::Wrapped<"package error: {}", vyx_package::PackageError>;
    // An error of the ELF reader.
    using Elf = vyx_support::Wrapped<"ELF error: {}", vyx_elf::ElfError>;

    using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;
};

class DriverError final : public vyx_support::ErrorTable<DriverErrorRows> {
public:
    using ErrorTable::ErrorTable;

    static DriverError invalid(std::string text) { return Invalid{std::move(text)}; }
    static DriverError timeout(std::string text) { return Timeout{std::move(text)}; }
};

// `Io` for `operation` with the errno value of right now; call it before
// anything else can change errno.
DriverError io_error(std::string_view operation);

}  // namespace vyx_driver
