// Names of the Quorvane ELF relocation types (`r_type`) that the linker
// encodes, for the linker and for whatever writes objects for it. The numbers
// are the ELF values; 10 to 13 are reserved and never valid.
//
// Fields "into bits a-b of the word" replace those bits of the little-endian
// word at the relocated offset and keep the others; the 16-bit family stores a
// value scaled down by a factor that must divide it exactly.
#pragma once

#include <cstdint>

namespace vyx_elf {

inline constexpr std::uint32_t R_VYX_NONE = 0;         // nothing
inline constexpr std::uint32_t R_VYX_8 = 1;            // byte
inline constexpr std::uint32_t R_VYX_16 = 2;           // u16
inline constexpr std::uint32_t R_VYX_IMM20 = 3;        // value into bits 0-19 (a `setzi` immediate)
inline constexpr std::uint32_t R_VYX_32 = 4;           // u32
inline constexpr std::uint32_t R_VYX_64 = 5;           // u64
inline constexpr std::uint32_t R_VYX_BASE16_S4 = 6;    // u16 = (value - image base) / 4
inline constexpr std::uint32_t R_VYX_TARGET18 = 7;     // value / 4 into bits 0-17
inline constexpr std::uint32_t R_VYX_TARGET19 = 8;     // value / 4 into bits 0-18 (`call`, `brz` targets)
inline constexpr std::uint32_t R_VYX_BASE_SPLIT16 = 9; // (value - image base) / 4 split over bits 0-11, 16-19
inline constexpr std::uint32_t R_VYX_16_S8 = 14;       // u16 = value / 8
inline constexpr std::uint32_t R_VYX_16_S16 = 15;      // u16 = value / 16
inline constexpr std::uint32_t R_VYX_16_S32 = 16;      // u16 = value / 32
inline constexpr std::uint32_t R_VYX_IMM21 = 17;       // value into bits 0-20

// Whether `type` is one of the types above.
constexpr bool is_vyx_relocation(std::uint64_t type) {
    return type <= R_VYX_BASE_SPLIT16 || (type >= R_VYX_16_S8 && type <= R_VYX_IMM21);
}

}  // namespace vyx_elf
