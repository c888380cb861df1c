// Configuration registers of the device, as offsets into the configuration
// window, and the fixed words the driver writes to them. Indexed registers are
// functions (the exchange-buffer controls live in `xb`, the tile debug words in
// the tile debug access).
#pragma once

#include <cstdint>

namespace vyx_driver {

// Largest offset of a 32-bit register inside the window.
inline constexpr std::uint32_t CONFIG_LAST_REGISTER = 0x7FFFC;

inline constexpr std::uint32_t CCSR = 0x2000;
// Bits of the CCSR cleared while the exchange buffers are parked.
inline constexpr std::uint32_t CCSR_PARK_MASK = 0x402;

inline constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_BUSY = 0x100;
inline constexpr std::uint32_t AUTOLOADER_DESCRIPTOR = 0x206C;
inline constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;

inline constexpr std::uint32_t HSP_HOST_SYNC_MARK = 0x302C;
inline constexpr std::uint32_t HSP_SYNC_CONTROL_2 = 0x3030;
inline constexpr std::uint32_t HSP_MARK_MASK = 0xFFFF;

inline constexpr std::uint32_t TRANSPORT_ENABLE = 0x3044;
inline constexpr std::uint32_t TRANSPORT_ENABLE_VALUE = 0x800;

// Tile debug words: sixteen per physical tile.
inline constexpr std::uint32_t TILE_DEBUG_BASE = 0x30000;
inline constexpr std::uint32_t TILE_DEBUG_STRIDE = 0x40;
inline constexpr std::uint32_t TILE_DEBUG_CONTEXT_STATES = 0;
inline constexpr std::uint32_t TILE_DEBUG_STOP_REQUEST = 1;
inline constexpr std::uint32_t TILE_DEBUG_TDI_INSTRUCTION = 3;
inline constexpr std::uint32_t TILE_DEBUG_TDI_CONTEXT = 4;
inline constexpr std::uint32_t TILE_DEBUG_STOP_RELEASE = 6;
inline constexpr std::uint32_t TILE_DEBUG_TDI_DATA = 7;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS = 8;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_BUSY = 0x8;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_ERROR = 0x7;
inline constexpr std::uint32_t TILE_DEBUG_TDI_COMMAND = 9;
inline constexpr std::uint32_t TILE_DEBUG_TDI_COMMAND_EXECUTE = 6;

// Context states held in the state word (2 bits per context).
inline constexpr std::uint32_t TILE_CONTEXT_INACTIVE = 0;
inline constexpr std::uint32_t TILE_CONTEXT_STOPPING = 2;
inline constexpr std::uint32_t TILE_CONTEXT_STOPPED = 3;

// TDI instructions: fetch the status or program counter of the selected
// context, then place the fetched value in the TDI data word.
inline constexpr std::uint32_t TDI_GET_STATUS = 0x41000001;
inline constexpr std::uint32_t TDI_GET_PC = 0x41000000;
inline constexpr std::uint32_t TDI_PUT_DATA = 0x43008070;

// The ICU reset request and the reply's fixed upper half.
inline constexpr std::uint32_t ICU_RESET_REQUEST = 0x4078020E;
inline constexpr std::uint32_t ICU_RESET_REPLY = 0x40780000;
inline constexpr std::uint32_t ICU_REPLY_MASK = 0xFFFF0000;

}  // namespace vyx_driver
