// The error value of the application package: one variant, an invalid
// package, holding the reason.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_support/error.hpp"

namespace vyx_package {

class PackageError final : public vyx_support::Error {
public:
    // "invalid package: {text}"
    struct Invalid {
        std::string text;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    using Variant = std::variant<Invalid>;

    PackageError(Invalid invalid) : variant_(std::move(invalid)) {}
    static PackageError invalid(std::string text) { return PackageError(Invalid{std::move(text)}); }

    const Variant& variant() const { return variant_; }
    std::string message() const override;

    friend bool operator==(const PackageError& a, const PackageError& b) { return a.variant_ == b.variant_; }

private:
    Variant variant_;
};

}  // namespace vyx_package
