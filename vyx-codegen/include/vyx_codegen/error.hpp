// The error of tile program generation: a failed instruction encoding (with
// the encoder's error as its cause) or an invalid tile program.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vyx_exchange/error.hpp"
#include "vyx_support/error.hpp"

namespace vyx_codegen {

class CodegenError final : public vyx_support::Error {
public:
    // "exchange encoding failed: {}"
    struct Exchange {
        vyx_exchange::ExchangeError error;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    // "invalid tile program: {}"
    struct Invalid {
        std::string text;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    using Kind = std::variant<Exchange, Invalid>;

    CodegenError(Exchange exchange) : kind_(std::move(exchange)) {}
    CodegenError(Invalid invalid) : kind_(std::move(invalid)) {}
    CodegenError(vyx_exchange::ExchangeError error) : kind_(Exchange{std::move(error)}) {}

    const Kind& kind() const { return kind_; }
    std::string message() const override;
    const vyx_support::Error* cause() const override;

    friend bool operator==(const CodegenError& a, const CodegenError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// Builds CodegenError::Invalid.
inline CodegenError invalid(std::string text) { return CodegenError(CodegenError::Invalid{std::move(text)}); }

}  // namespace vyx_codegen
