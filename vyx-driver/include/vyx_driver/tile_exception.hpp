// The exception kind a tile's context status word holds (bits 4 to 7), with
// the architecture's names for them (vyx_hw numbers and names the kinds).
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "vyx_hw/registers.hpp"

namespace vyx_driver {

class TileException {
public:
    using Kind = vyx_hw::TileExceptionKind;
    using enum vyx_hw::TileExceptionKind;

    constexpr TileException(Kind kind) : kind_(kind) {}

    // The kind numbered (status >> 4) & 0xF; every status names one.
    static constexpr TileException from_status(std::uint32_t status) {
        return TileException(
            static_cast<Kind>((status & vyx_hw::CONTEXT_STATUS_EXCEPTION_MASK) >> vyx_hw::CONTEXT_STATUS_EXCEPTION_SHIFT));
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint32_t value() const { return vyx_hw::tile_exception_number(kind_); }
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
