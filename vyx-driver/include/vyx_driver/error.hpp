// The driver's error value: one tagged variant with a fixed message per kind.
// Operating-system failures keep the failed step's name and the errno value;
// package and ELF reader errors are wrapped whole and stay reachable as causes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyx_elf/error.hpp"
#include "vyx_package/error.hpp"
#include "vyx_support/error.hpp"

namespace vyx_driver {

class DriverError final : public vyx_support::Error {
public:
    // A failed system call: "{operation}: {os error}".
    struct Io {
        std::string operation;
        vyx_support::OsError source;
    };
    // Data or arguments the device layer cannot accept: "invalid device data: {}".
    struct Invalid {
        std::string text;
    };
    // A deadline that passed: "device timeout: {}".
    struct Timeout {
        std::string text;
    };

    // An application package error: "package error: {}".
    struct Package {
        vyx_package::PackageError error;
    };

    // An error of the ELF reader: "ELF error: {}".
    struct Elf {
        vyx_elf::ElfError error;
    };

    using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;

    DriverError(Io io) : variant_(std::move(io)) {}
    DriverError(Invalid invalid) : variant_(std::move(invalid)) {}
    DriverError(Timeout timeout) : variant_(std::move(timeout)) {}
    DriverError(Package package) : variant_(std::move(package)) {}
    DriverError(vyx_package::PackageError error) : variant_(Package{std::move(error)}) {}
    DriverError(Elf elf) : variant_(std::move(elf)) {}
    DriverError(vyx_elf::ElfError error) : variant_(Elf{std::move(error)}) {}

    static DriverError invalid(std::string text) { return Invalid{std::move(text)}; }
    static DriverError timeout(std::string text) { return Timeout{std::move(text)}; }

    const Variant& variant() const { return variant_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(variant_);
    }

    std::string message() const override;
    const vyx_support::Error* cause() const override;

private:
    Variant variant_;
};

// `Io` for `operation` with the errno value of right now; call it before
// anything else can change errno.
DriverError io_error(std::string_view operation);

}  // namespace vyx_driver
