// One modelled tile's memory and execution contexts.
//
// Tile memory is the window vyx_hw::TILE_MEMORY_BASE..TILE_MEMORY_END (624 KiB). A whole device of it
// would be 900 MiB, so memory is held in 16 KiB chunks handed out by a pool on
// first write; an untouched chunk reads as zero. The pool takes its chunks from
// large pre-faulted arenas and reuses released ones, because first-touch page
// faults are what a batch of images would otherwise spend its time on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vyx_hw/registers.hpp"
#include "vyx_support/resource.hpp"
#include "vyx_hw/transport.hpp"

namespace device_model {

inline constexpr std::uint32_t TILE_MEMORY_BASE = vyx_hw::TILE_MEMORY_BASE;
inline constexpr std::uint32_t TILE_MEMORY_END = vyx_hw::TILE_MEMORY_END;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = vyx_hw::TILE_MEMORY_SIZE;
inline constexpr std::uint32_t MEMORY_CHUNK_SHIFT = 14;
inline constexpr std::uint32_t MEMORY_CHUNK_SIZE = 1u << MEMORY_CHUNK_SHIFT;
inline constexpr std::uint32_t MEMORY_CHUNKS = vyx_hw::TILE_MEMORY_SIZE / MEMORY_CHUNK_SIZE;
static_assert(vyx_hw::TILE_MEMORY_SIZE % MEMORY_CHUNK_SIZE == 0);

// Execution contexts per tile; context 0 runs the tile's code.
inline constexpr std::uint32_t TILE_CONTEXTS = 7;

// Memory-cell faults of one tile. They act on the tile's own loads and
// stores and on tile debug's (every word access through TileMemory's load
// and store members), not on the loader's image writes; a tile without them
// pays one test of a null pointer per access.
struct CellFault {
    enum class Kind : std::uint8_t {
        Stuck,     // bit `mask` of `address` always holds `value`
        NoRise,    // bit `mask` of `address` cannot go from 0 to 1
        NoFall,    // bit `mask` of `address` cannot go from 1 to 0
        Coupling,  // every write to `address` flips bit `mask` of word `other`
        Alias,     // word address `other` reaches the cell of `address`
    };
    Kind kind;
    std::uint32_t address;
    std::uint32_t mask = 0;
    std::uint32_t value = 0;  // Stuck: 0 or `mask`
    std::uint32_t other = 0;
    friend bool operator==(const CellFault&, const CellFault&) = default;
};

// Zeroed 16 KiB chunks from pre-faulted arenas; released chunks are reused.
class ChunkPool {
public:
    ChunkPool() = default;
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool();

    // A zeroed chunk, or nullptr when the host is out of memory.
    std::uint8_t* acquire();
    void release(std::uint8_t* chunk);
    // Host bytes held in chunks handed out right now.
    std::size_t bytes_in_use() const { return in_use_ * MEMORY_CHUNK_SIZE; }

private:
    std::vector<vyx_support::Mapping> arenas_;
    std::vector<std::uint8_t*> free_;
    std::uint8_t* next_ = nullptr;  // first never-used chunk of the newest arena
    std::uint8_t* end_ = nullptr;
    std::size_t in_use_ = 0;
};

// The memory of one tile. Accessors take tile addresses and report whether the
// access lies inside tile memory; they never touch host memory outside it.
class TileMemory {
public:
    explicit TileMemory(ChunkPool& pool) : pool_(&pool) {}
    TileMemory(const TileMemory&) = delete;
    TileMemory& operator=(const TileMemory&) = delete;
    TileMemory(TileMemory&& other) noexcept;
    TileMemory& operator=(TileMemory&& other) noexcept;
    ~TileMemory() { clear(); }

    static bool contains(std::uint32_t address, std::uint32_t size) {
        return address >= vyx_hw::TILE_MEMORY_BASE && address <= vyx_hw::TILE_MEMORY_END && size <= vyx_hw::TILE_MEMORY_END - address;
    }

    // Aligned accesses; false when outside tile memory, misaligned, or (for
    // stores) when no host memory could be had.
    bool load32(std::uint32_t address, std::uint32_t& value) const;
    bool store32(std::uint32_t address, std::uint32_t value);
    bool load16(std::uint32_t address, std::uint32_t& value) const;
    bool store16(std::uint32_t address, std::uint32_t value);

    bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    bool read(std::uint32_t address, std::span<std::uint8_t> bytes) const;

    // Returns every chunk to the pool: the memory reads as zero again, and
    // drops the cell faults.
    void clear();
    // The tile's memory-cell faults from now on (owned by the caller, who
    // keeps them alive while attached); empty detaches them.
    void attach_cell_faults(std::span<const CellFault> faults) { cell_faults_ = faults; }
    std::size_t chunks_in_use() const;

    // The chunk holding `address` (inside tile memory), or nullptr if untouched.
    const std::uint8_t* chunk_for(std::uint32_t address) const {
        return chunks_[(address - vyx_hw::TILE_MEMORY_BASE) >> MEMORY_CHUNK_SHIFT];
    }
    std::uint8_t* writable_chunk_for(std::uint32_t address);

private:
    bool raw_load32(std::uint32_t address, std::uint32_t& value) const;
    bool raw_store32(std::uint32_t address, std::uint32_t value);
    // The address whose cell an access to `address` reaches.
    std::uint32_t cell_of(std::uint32_t address) const;
    bool faulty_load32(std::uint32_t address, std::uint32_t& value) const;
    bool faulty_store32(std::uint32_t address, std::uint32_t value);

    ChunkPool* pool_;
    std::array<std::uint8_t*, MEMORY_CHUNKS> chunks_{};
    std::span<const CellFault> cell_faults_;
};

// Context states as the tile debug state word shows them.
inline constexpr std::uint8_t CONTEXT_INACTIVE = vyx_hw::TILE_CONTEXT_INACTIVE;
inline constexpr std::uint8_t CONTEXT_RUNNING = vyx_hw::TILE_CONTEXT_RUNNING;
inline constexpr std::uint8_t CONTEXT_STOPPED_BY_REQUEST = vyx_hw::TILE_CONTEXT_STOPPING;
inline constexpr std::uint8_t CONTEXT_STOPPED = vyx_hw::TILE_CONTEXT_STOPPED;

// Exception numbers held in bits 4-7 of a context's status word.
inline constexpr std::uint32_t EXCEPTION_NONE = 0;
inline constexpr std::uint32_t EXCEPTION_INVALID_ADDR = 8;
inline constexpr std::uint32_t EXCEPTION_INVALID_PC = 10;
inline constexpr std::uint32_t EXCEPTION_INVALID_INSTR = 12;

struct Context {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t pc = 0;
    std::uint32_t status = 0;
    std::uint64_t cycles = 0;
    std::array<std::uint32_t, 3> exchange_setup{};  // specials 0xA4, 0xA6, 0xA7
    std::uint8_t state = CONTEXT_INACTIVE;
    std::uint8_t resume_state = CONTEXT_INACTIVE;  // state a release from a requested stop returns to
    bool waiting_initial_sync = false;
    bool passed_initial_sync = false;
};

}  // namespace device_model
