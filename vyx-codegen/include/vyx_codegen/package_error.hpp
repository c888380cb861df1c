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
#include "vyx_support/error_table.hpp"

namespace vyx_codegen {

// Every module error converts to its row wherever a called operation fails.
struct PackageBuildErrorRows {
    using Codegen = vyx_support::Wrapped<"code generation failed: {}", CodegenError>;
    using Elf = vyx_support::Wrapped<"ELF processing failed: {}", vyx_elf::ElfError>;
    using Exchange = vyx_support::Wrapped<"exchange encoding failed: {}", vyx_exchange::ExchangeError>;
    using Package = vyx_support::Wrapped<"package construction failed: {}", vyx_package::PackageError>;
    using Io = vyx_support::Wrapped<"I/O error: {}", vyx_support::OsError>;
    using Integer = vyx_support::Wrapped<"integer conversion failed: {}", vyx_support::ConversionError>;
    // The builder's own checks; no cause.
    using Invalid = vyx_support::Described<"invalid package build: {}">;
    using Variant = std::variant<Codegen, Elf, Exchange, Package, Io, Integer, Invalid>;
};

class PackageBuildError final : public vyx_support::ErrorTable<PackageBuildErrorRows> {
public:
    enum class Kind { Codegen, Elf, Exchange, Package, Io, Integer, Invalid };

    using ErrorTable::ErrorTable;
    // A memory-map failure keeps only its message: it is not a cause.
    PackageBuildError(const MemoryLayoutError& error) : ErrorTable(Invalid{error.message()}) {}

    // Invalid with a copy of `message`; the builder's own checks.
    static PackageBuildError invalid(std::string message) { return PackageBuildError(Invalid{std::move(message)}); }

    Kind kind() const { return static_cast<Kind>(index()); }
};

}  // namespace vyx_codegen
