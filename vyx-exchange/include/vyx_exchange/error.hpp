// The error of the topology and the instruction encoders: an out-of-range
// logical tile, or an instruction operand that does not fit its field.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vyx_support/error.hpp"

namespace vyx_exchange {

class ExchangeError final : public vyx_support::Error {
public:
    // "logical tile {} is out of range"
    struct Tile {
        std::uint16_t logical;
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    // "exchange schedule is not encodable: {}", naming the operand.
    struct Schedule {
        std::string operand;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };
    using Kind = std::variant<Tile, Schedule>;

    ExchangeError(Tile tile) : kind_(tile) {}
    ExchangeError(Schedule schedule) : kind_(std::move(schedule)) {}

    const Kind& kind() const { return kind_; }
    std::string message() const override;

    friend bool operator==(const ExchangeError& a, const ExchangeError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

}  // namespace vyx_exchange
