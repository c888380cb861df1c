// The error value of the application package: one variant, an invalid
// package, holding the reason.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_support/error_table.hpp"

namespace vyx_package {

struct PackageErrorRows {
    using Invalid = vyx_support::Described<"invalid package: {}">;
    using Variant = std::variant<Invalid>;
};

class PackageError final : public vyx_support::ErrorTable<PackageErrorRows> {
public:
    using ErrorTable::ErrorTable;
    static PackageError invalid(std::string text) { return PackageError(Invalid{std::move(text)}); }
};

}  // namespace vyx_package
