// The exception kind a tile's context status word holds (bits 4 to 7), with
// the architecture's names for them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace vyx_driver {

class TileException {
public:
    enum class Kind : std::uint8_t {
        None = 0,
        RetirementBreak = 1,
        PatchedBreak0 = 2,
        PatchedBreak1 = 3,
        BreakOnSync = 4,
        FloatingPoint = 5,
        MemoryConflict = 6,
        InvalidExchangeConfiguration = 7,
        InvalidMemoryAddress = 8,
        InvalidOperand = 9,
        InvalidProgramCounter = 10,
        DataBreak = 11,
        InvalidInstruction = 12,
        ExchangeError = 13,
        MemoryError = 14,
        InstructionBreak = 15,
    };
    using enum Kind;

    constexpr TileException(Kind kind) : kind_(kind) {}

    // The kind numbered (status >> 4) & 0xF; every status names one.
    static constexpr TileException from_status(std::uint32_t status) {
        return TileException(static_cast<Kind>((status >> 4) & 0xF));
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint32_t value() const { return static_cast<std::uint32_t>(kind_); }
    // "TEXCPT_NONE", "TEXCPT_PBRK0", ...
    std::string_view architecture_name() const;

    friend constexpr bool operator==(TileException, TileException) = default;

private:
    Kind kind_;
};

inline std::ostream& operator<<(std::ostream& out, TileException exception) {
    return out << exception.architecture_name();
}

}  // namespace vyx_driver

template <>
struct fmt::formatter<vyx_driver::TileException> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(vyx_driver::TileException exception, Context& context) const {
        return fmt::formatter<std::string_view>::format(exception.architecture_name(), context);
    }
};
