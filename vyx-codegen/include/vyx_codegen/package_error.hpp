// The error of package building: every failure of the package builder, either
// the error of the module whose operation failed (kept as the cause, its
// message behind a fixed prefix naming the stage) or one of the builder's own
// checks, which carry only a text.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_codegen/error.hpp"
#include "vyx_codegen/memory.hpp"
#include "vyx_elf/error.hpp"
#include "vyx_exchange/error.hpp"
#include "vyx_package/error.hpp"
#include "vyx_support/error.hpp"

namespace vyx_codegen {

class PackageBuildError final : public vyx_support::Error {
public:
    // "code generation failed: {}"
    struct Codegen {
        CodegenError error;
    };
    // "ELF processing failed: {}"
    struct Elf {
        vyx_elf::ElfError error;
    };
    // "exchange encoding failed: {}"
    struct Exchange {
        vyx_exchange::ExchangeError error;
    };
    // "package construction failed: {}"
    struct Package {
        vyx_package::PackageError error;
    };
    // "I/O error: {}"
    struct Io {
        vyx_support::OsError error;
    };
    // "integer conversion failed: {}"
    struct Integer {
        vyx_support::ConversionError error;
    };
    // "invalid package build: {}"; no cause.
    struct Invalid {
        std::string text;
    };
    using Variant = std::variant<Codegen, Elf, Exchange, Package, Io, Integer, Invalid>;
    enum class Kind { Codegen, Elf, Exchange, Package, Io, Integer, Invalid };

    PackageBuildError(Codegen e) : value_(std::move(e)) {}
    PackageBuildError(Elf e) : value_(std::move(e)) {}
    PackageBuildError(Exchange e) : value_(std::move(e)) {}
    PackageBuildError(Package e) : value_(std::move(e)) {}
    PackageBuildError(Io e) : value_(std::move(e)) {}
    PackageBuildError(Integer e) : value_(std::move(e)) {}
    PackageBuildError(Invalid e) : value_(std::move(e)) {}

    // The conversions applied wherever a called operation fails.
    PackageBuildError(CodegenError error) : value_(Codegen{std::move(error)}) {}
    PackageBuildError(vyx_elf::ElfError error) : value_(Elf{std::move(error)}) {}
    PackageBuildError(vyx_exchange::ExchangeError error) : value_(Exchange{std::move(error)}) {}
    PackageBuildError(vyx_package::PackageError error) : value_(Package{std::move(error)}) {}
    PackageBuildError(vyx_support::OsError error) : value_(Io{error}) {}
    PackageBuildError(vyx_support::ConversionError error) : value_(Integer{error}) {}
    // A memory-map failure keeps only its message: it is not a cause.
    PackageBuildError(const MemoryLayoutError& error) : value_(Invalid{error.message()}) {}

    // Invalid with a copy of `message`; the builder's own checks.
    static PackageBuildError invalid(std::string message) { return PackageBuildError(Invalid{std::move(message)}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }

    std::string message() const override;
    const vyx_support::Error* cause() const override;

private:
    Variant value_;
};

}  // namespace vyx_codegen
