// Configuration registers of the device as offsets into the configuration
// window, their fields, and the fixed words written to them. Names follow
// BLOCK_REG and BLOCK_REG_FIELD; indexed registers are functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyx_hw {

// ---- Chip control and status ------------------------------------------------
inline constexpr std::uint32_t CCSR = 0x2000;
// Bits 1 and 10: set at reset, cleared while the exchange buffers are parked.
inline constexpr std::uint32_t CCSR_EXCHANGE_ROUTING = 0x402;

// ---- Hardware autoloader ------------------------------------------------------
// Data words streamed to the data port are stored by a first run (store
// descriptor and control) and copied to BOOTLOADER_ADDRESS (transport.hpp) of the first n tiles by a
// second one (copy descriptor and control).
inline constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_BUSY = 0x100;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_LAST_WORD = 0x3F;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_STORE = 0x100100;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_COPY = 0x100;
inline constexpr std::uint32_t AUTOLOADER_CONTROL_TILE_SHIFT = 9;
inline constexpr std::uint32_t AUTOLOADER_DESCRIPTOR = 0x206C;
inline constexpr std::uint32_t AUTOLOADER_DESCRIPTOR_STORE = 0x2000000;
inline constexpr std::uint32_t AUTOLOADER_DESCRIPTOR_COPY = 0x209C000;
inline constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;
// The descriptor area: at most 4096 bytes, in granules of 1024.
inline constexpr std::size_t AUTOLOADER_MAX_BYTES = 4096;
inline constexpr std::size_t AUTOLOADER_GRANULE = 1024;
// Every 32 data words a read of the control register drains the port.
inline constexpr std::size_t AUTOLOADER_WORDS_PER_DRAIN = 32;

// The control's last-word field for `words` data words (at least one).
constexpr std::uint32_t autoloader_last_word(std::size_t words) {
    return static_cast<std::uint32_t>((words - 1) & AUTOLOADER_CONTROL_LAST_WORD);
}
constexpr std::uint32_t autoloader_store_descriptor(std::uint32_t granules) {
    return granules * static_cast<std::uint32_t>(AUTOLOADER_GRANULE) | AUTOLOADER_DESCRIPTOR_STORE;
}
constexpr std::uint32_t autoloader_store_control(std::uint32_t last_word) {
    return last_word | AUTOLOADER_CONTROL_STORE;
}
constexpr std::uint32_t autoloader_copy_descriptor(std::uint32_t granules) {
    return granules | AUTOLOADER_DESCRIPTOR_COPY;
}
// Copies to tiles 0 to last_tile.
constexpr std::uint32_t autoloader_copy_control(std::uint32_t last_tile, std::uint32_t last_word) {
    return last_tile << AUTOLOADER_CONTROL_TILE_SHIFT | AUTOLOADER_CONTROL_COPY | last_word;
}

// ---- Host sync protocol (HSP) --------------------------------------------------
inline constexpr std::uint32_t HSP_HOST_SYNC_MARK = 0x302C;
inline constexpr std::uint32_t HSP_SYNC_CONTROL_2 = 0x3030;
inline constexpr std::uint32_t HSP_MARK_MASK = 0xFFFF;

// ---- Transport mode --------------------------------------------------------------
inline constexpr std::uint32_t TRANSPORT_MODE = 0x3044;
inline constexpr std::uint32_t TRANSPORT_MODE_LOADING = 0x800;

// ---- Exchange buffers (XB) ---------------------------------------------------------
namespace xb {

inline constexpr std::size_t INSTANCES = 16;
// Instances 0-7 form the primary bank, 8-15 the secondary one.
inline constexpr std::size_t PRIMARY_INSTANCES = 8;
// Request id whose control word parks an instance.
inline constexpr std::uint32_t PARKED_REQUEST = 63;

// Control register of XB instance 0-15: 0x5404 + 0x400·i for the primary bank
// (0-7), 0x1B804 + 0x400·(i − 8) for the secondary bank (8-15).
constexpr std::uint32_t address(std::size_t instance) {
    return instance < PRIMARY_INSTANCES ? static_cast<std::uint32_t>(0x5404 + 0x400 * instance)
                                        : static_cast<std::uint32_t>(0x1B804 + 0x400 * (instance - PRIMARY_INSTANCES));
}

// Control word routing `request_id`: bit 1 set and the id's low 6 bits in the
// four 6-bit fields at bits 3, 9, 15 and 21.
constexpr std::uint32_t control(std::uint32_t request_id) {
    const std::uint32_t id = request_id & 0x3F;
    return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

// The control word that parks an instance.
inline constexpr std::uint32_t PARKED = control(PARKED_REQUEST);

// The control word of an operational instance: the primary bank routes
// request 0, the secondary bank request 1.
constexpr std::uint32_t operational(std::size_t instance) {
    return control(instance < PRIMARY_INSTANCES ? 0 : 1);
}

}  // namespace xb

// ---- Tile debug words: sixteen per physical tile ---------------------------------------
inline constexpr std::uint32_t TILE_DEBUG_BASE = 0x30000;
inline constexpr std::uint32_t TILE_DEBUG_STRIDE = 0x40;
inline constexpr std::uint32_t TILE_DEBUG_WORDS = TILE_DEBUG_STRIDE / 4;
inline constexpr std::uint32_t TILE_DEBUG_CONTEXT_STATES = 0;
inline constexpr std::uint32_t TILE_DEBUG_STOP_REQUEST = 1;
inline constexpr std::uint32_t TILE_DEBUG_TDI_INSTRUCTION = 3;
inline constexpr std::uint32_t TILE_DEBUG_TDI_CONTEXT = 4;
inline constexpr std::uint32_t TILE_DEBUG_STOP_RELEASE = 6;
inline constexpr std::uint32_t TILE_DEBUG_TDI_DATA = 7;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS = 8;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_BUSY = 0x8;
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_ERROR = 0x7;
// Error codes of the status's error field.
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_ERROR_EXCEPTION = 1;    // the instruction raised an exception
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_ERROR_NOT_STOPPED = 2;  // the selected context is not stopped
inline constexpr std::uint32_t TILE_DEBUG_TDI_STATUS_ERROR_BAD_REQUEST = 3;  // no execute command, or no such context
inline constexpr std::uint32_t TILE_DEBUG_TDI_COMMAND = 9;
inline constexpr std::uint32_t TILE_DEBUG_TDI_COMMAND_EXECUTE = 6;

// Debug word `word` of physical tile `tile`; computed wide so that no tile or
// word number wraps into the window.
constexpr std::uint64_t tile_debug_register(std::uint64_t tile, std::uint64_t word) {
    return TILE_DEBUG_BASE + std::uint64_t{TILE_DEBUG_STRIDE} * tile + 4 * word;
}

// Context states held in the state word, 2 bits per context.
inline constexpr std::uint32_t TILE_CONTEXT_STATE_BITS = 2;
inline constexpr std::uint32_t TILE_CONTEXT_STATE_MASK = 0x3;
inline constexpr std::uint32_t TILE_CONTEXT_INACTIVE = 0;
inline constexpr std::uint32_t TILE_CONTEXT_RUNNING = 1;
inline constexpr std::uint32_t TILE_CONTEXT_STOPPING = 2;
inline constexpr std::uint32_t TILE_CONTEXT_STOPPED = 3;

// TDI instructions: fetch the status or program counter of the selected
// context, then place the fetched value in the TDI data word.
inline constexpr std::uint32_t TDI_GET_STATUS = 0x41000001;
inline constexpr std::uint32_t TDI_GET_PC = 0x41000000;
inline constexpr std::uint32_t TDI_PUT_DATA = 0x43008070;

// A context's status word holds the exception it stopped on in bits 4 to 7,
// numbered as the architecture numbers them.
inline constexpr std::uint32_t CONTEXT_STATUS_EXCEPTION_SHIFT = 4;
inline constexpr std::uint32_t CONTEXT_STATUS_EXCEPTION_MASK = 0xF0;
enum class TileExceptionKind : std::uint8_t {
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
// The number a kind has in the status word and as a trap's operand.
constexpr std::uint32_t tile_exception_number(TileExceptionKind kind) { return static_cast<std::uint32_t>(kind); }
// The architecture's name of each kind, by its number.
inline constexpr std::array<std::string_view, 16> TILE_EXCEPTION_NAMES = {
    "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
    "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
};

}  // namespace vyx_hw
