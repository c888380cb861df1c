// One modelled tile's memory and execution contexts.
//
// Tile memory is the window vyx_hw::TILE_MEMORY_BASE..TILE_MEMORY_END (624 KiB). A whole device of it
// would be 900 MiB, while a loaded program often holds a few hundred bytes, so
// memory is held in 1 KiB pages, taken from a pool on the first write of
// something other than zero; a page never written reads as zero. Pages are
// found through a two-level table (16 KiB regions of 16 pages), so an
// untouched region costs one null pointer. Beside each page the interpreter
// keeps the decoded form of its words, made on first execution; every store
// to a word drops its decoded form.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vyx_hw/registers.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_support/resource.hpp"

namespace device_model {

inline constexpr std::uint32_t MEMORY_PAGE_SHIFT = 10;
inline constexpr std::uint32_t MEMORY_PAGE_SIZE = 1u << MEMORY_PAGE_SHIFT;
inline constexpr std::uint32_t MEMORY_PAGE_WORDS = MEMORY_PAGE_SIZE / 4;
inline constexpr std::uint32_t MEMORY_REGION_SHIFT = 14;
inline constexpr std::uint32_t MEMORY_REGION_PAGES = 1u << (MEMORY_REGION_SHIFT - MEMORY_PAGE_SHIFT);
inline constexpr std::uint32_t MEMORY_REGIONS = vyx_hw::TILE_MEMORY_SIZE >> MEMORY_REGION_SHIFT;
static_assert(vyx_hw::TILE_MEMORY_SIZE % (1u << MEMORY_REGION_SHIFT) == 0);
static_assert(vyx_hw::TILE_MEMORY_BASE % (1u << MEMORY_REGION_SHIFT) == 0);

// A little-endian word of a page, in one host load or store.
inline std::uint32_t page_load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return std::endian::native == std::endian::little ? value : std::byteswap(value);
}
inline void page_store32(std::uint8_t* p, std::uint32_t value) {
    if constexpr (std::endian::native != std::endian::little) {
        value = std::byteswap(value);
    }
    std::memcpy(p, &value, sizeof value);
}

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

// One instruction word as the interpreter decoded it: an operation and its
// fields. Memory knows two operations: NOT_DECODED, and PAGE_END, which
// follows the last word of every page's decoded forms; the interpreter owns
// the others.
struct DecodedWord {
    static constexpr std::uint8_t NOT_DECODED = 0;
    static constexpr std::uint8_t PAGE_END = 1;
    std::uint8_t op = NOT_DECODED;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;
    std::uint32_t value = 0;
};

// Zeroed blocks of one size from lazily faulted arenas; released blocks are
// reused. Safe to use from several threads.
class BlockPool {
public:
    explicit BlockPool(std::size_t block_size) : block_size_(block_size) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    // A zeroed block, or nullptr when the host is out of memory.
    void* acquire();
    void release(void* block);
    std::size_t blocks_in_use() const;
    std::size_t block_size() const { return block_size_; }

private:
    const std::size_t block_size_;
    mutable std::mutex mutex_;
    std::vector<vyx_support::Mapping> arenas_;
    std::vector<void*> free_;
    std::uint8_t* next_ = nullptr;       // first never-used block of the newest arena
    std::uint8_t* populated_ = nullptr;  // end of the newest arena's populated part
    std::uint8_t* end_ = nullptr;
    std::size_t in_use_ = 0;
};

// The host memory of the tiles of one device: pages, their decoded forms and
// the regions that point at both.
class PagePool {
public:
    struct Region {
        std::array<std::uint8_t*, MEMORY_REGION_PAGES> pages{};
        std::array<DecodedWord*, MEMORY_REGION_PAGES> decoded{};
    };

    PagePool() = default;
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // Host bytes held right now (pages, decoded forms, regions).
    std::size_t bytes_in_use() const;

    BlockPool pages{MEMORY_PAGE_SIZE};
    BlockPool decoded{(MEMORY_PAGE_WORDS + 1) * sizeof(DecodedWord)};
    BlockPool regions{sizeof(Region)};
};

// The memory of one tile. Accessors take tile addresses and report whether the
// access lies inside tile memory; they never touch host memory outside it.
class TileMemory {
public:
    explicit TileMemory(PagePool& pool) : pool_(&pool) {}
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
    bool load32(std::uint32_t address, std::uint32_t& value) const {
        const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
        if ((address & 3) != 0 || offset >= vyx_hw::TILE_MEMORY_SIZE) [[unlikely]] {
            return false;
        }
        if (!cell_faults_.empty()) [[unlikely]] {
            return faulty_load32(address, value);
        }
        value = word_at(offset);
        return true;
    }
    bool store32(std::uint32_t address, std::uint32_t value) {
        const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
        if ((address & 3) != 0 || offset >= vyx_hw::TILE_MEMORY_SIZE) [[unlikely]] {
            return false;
        }
        if (!cell_faults_.empty()) [[unlikely]] {
            return faulty_store32(address, value);
        }
        return raw_store(offset, value);
    }
    bool load16(std::uint32_t address, std::uint32_t& value) const;
    bool store16(std::uint32_t address, std::uint32_t value);

    bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    bool read(std::uint32_t address, std::span<std::uint8_t> bytes) const;

    // Returns every page to the pool: the memory reads as zero again, and
    // drops the cell faults.
    void clear();
    // The tile's memory-cell faults from now on (owned by the caller, who
    // keeps them alive while attached); empty detaches them.
    void attach_cell_faults(std::span<const CellFault> faults) { cell_faults_ = faults; }
    std::size_t pages_in_use() const;

    // The word at `address` (aligned, inside tile memory) as an instruction
    // fetch sees it: cell faults do not act on fetches.
    std::uint32_t fetch32(std::uint32_t address) const { return word_at(address - vyx_hw::TILE_MEMORY_BASE); }
    // The decoded forms of the page holding `address` (inside tile memory):
    // MEMORY_PAGE_WORDS of them, NOT_DECODED when made, then one PAGE_END;
    // nullptr when no host memory could be had.
    DecodedWord* decoded_page(std::uint32_t address) {
        const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
        if (const PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT]) [[likely]] {
            if (DecodedWord* decoded = region->decoded[page_index(offset)]) [[likely]] {
                return decoded;
            }
        }
        return new_decoded_page(offset);
    }

    // The host page behind tile memory page `page` (an offset into tile
    // memory shifted by MEMORY_PAGE_SHIFT), for an interpreter that accesses
    // it directly while it runs. `direct` is false when cell faults act on
    // the tile or the page lies outside tile memory: then every access goes
    // through load32 and store32. Otherwise `bytes` are the page's (null
    // while it was never written: it reads zero, and a store of zero leaves
    // it so) and `decoded` the slot its decoded forms hang from (they may be
    // made later; a direct store must drop the stored word's form). Valid
    // until the memory is cleared, faults are attached or the page is made.
    struct PageView {
        bool direct = false;
        std::uint8_t* bytes = nullptr;
        DecodedWord* const* decoded = nullptr;
    };
    PageView page_view(std::uint32_t page) const {
        const std::uint32_t offset = page << MEMORY_PAGE_SHIFT;
        if (!cell_faults_.empty() || page >= (vyx_hw::TILE_MEMORY_SIZE >> MEMORY_PAGE_SHIFT)) {
            return {};
        }
        PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT];
        if (region == nullptr) {
            return {true, nullptr, nullptr};
        }
        return {true, region->pages[page_index(offset)], &region->decoded[page_index(offset)]};
    }

private:
    static std::uint32_t page_index(std::uint32_t offset) {
        return (offset >> MEMORY_PAGE_SHIFT) & (MEMORY_REGION_PAGES - 1);
    }
    std::uint32_t word_at(std::uint32_t offset) const {
        const PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT];
        if (region == nullptr) {
            return 0;
        }
        const std::uint8_t* page = region->pages[page_index(offset)];
        return page == nullptr ? 0 : page_load32(page + (offset & (MEMORY_PAGE_SIZE - 1)));
    }
    // Stores the word at `offset` and drops its decoded form.
    bool raw_store(std::uint32_t offset, std::uint32_t value) {
        PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT];
        if (region != nullptr) [[likely]] {
            const std::uint32_t index = page_index(offset);
            if (std::uint8_t* page = region->pages[index]) [[likely]] {
                page_store32(page + (offset & (MEMORY_PAGE_SIZE - 1)), value);
                if (DecodedWord* decoded = region->decoded[index]) {
                    decoded[(offset & (MEMORY_PAGE_SIZE - 1)) >> 2].op = DecodedWord::NOT_DECODED;
                }
                return true;
            }
        }
        // A page never written reads zero: storing zero leaves it so.
        return value == 0 || store_new_page(offset, value);
    }
    bool store_new_page(std::uint32_t offset, std::uint32_t value);
    // The page at `offset`, made on demand; nullptr when no host memory could be had.
    PagePool::Region* region_for(std::uint32_t offset);
    std::uint8_t* page_for(std::uint32_t offset);
    DecodedWord* new_decoded_page(std::uint32_t offset);
    void drop_decoded(std::uint32_t offset, std::size_t size);

    bool raw_load32(std::uint32_t address, std::uint32_t& value) const;
    bool raw_store32(std::uint32_t address, std::uint32_t value);
    // The address whose cell an access to `address` reaches.
    std::uint32_t cell_of(std::uint32_t address) const;
    bool faulty_load32(std::uint32_t address, std::uint32_t& value) const;
    bool faulty_store32(std::uint32_t address, std::uint32_t value);

    PagePool* pool_;
    std::array<PagePool::Region*, MEMORY_REGIONS> regions_{};
    std::span<const CellFault> cell_faults_;
};

// Context states as the tile debug state word shows them.
inline constexpr std::uint8_t CONTEXT_INACTIVE = vyx_hw::TILE_CONTEXT_INACTIVE;
inline constexpr std::uint8_t CONTEXT_RUNNING = vyx_hw::TILE_CONTEXT_RUNNING;
inline constexpr std::uint8_t CONTEXT_STOPPED_BY_REQUEST = vyx_hw::TILE_CONTEXT_STOPPING;
inline constexpr std::uint8_t CONTEXT_STOPPED = vyx_hw::TILE_CONTEXT_STOPPED;

// A context's status word holds a vyx_hw::TileExceptionKind in bits 4-7.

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
    // Instructions its stop comes late by (a tile fault): while `stop_held`,
    // the context has stopped at pc with status but still shows as running.
    std::uint64_t stop_delay = 0;
    bool stop_held = false;
};

}  // namespace device_model
