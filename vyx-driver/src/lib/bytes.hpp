// Little-endian stores into byte buffers.
#pragma once

#include <cstdint>

namespace vyx_driver::detail {

// Writes the value's four bytes least significant first, so out must hold at least four bytes. For
// example, 0x11223344 is stored as 44 33 22 11.
inline void store_le32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace vyx_driver::detail
