// The error of tile program generation: a failed instruction encoding (with
// the encoder's error as its cause) or an invalid tile program.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_exchange/error.hpp"
#include "vyx_support/error_table.hpp"

namespace vyx_codegen {

struct CodegenErrorRows {
    using Exchange = vyx_support::Wrapped<"exchange encoding failed: {}", vyx_exchange::ExchangeError>;
    using Invalid = vyx_support::Described<"invalid tile program: {}">;
    using Variant = std::variant<Exchange, Invalid>;
};

class CodegenError final : public vyx_support::ErrorTable<CodegenErrorRows> {
public:
    using ErrorTable::ErrorTable;
};

// Builds CodegenError::Invalid.
inline CodegenError invalid(std::string text) { return CodegenError(CodegenError::Invalid{std::move(text)}); }

}  // namespace vyx_codegen
