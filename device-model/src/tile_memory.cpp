// Tile memory in 1 KiB pages from lazily faulted arenas (see tile.hpp).
#include "vyx_device_model/tile.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <utility>

namespace device_model {
namespace {

// Arenas reserve address space; the kernel backs them as blocks are handed
// out, a populated step of one transparent huge page at a time. The kernel
// zeroes the same bytes either way, but in 2 MiB pages it takes one fault
// where small pages take 512 (and a fault costs far more than zeroing 4 KiB
// under some hypervisors); at most the rest of one step per pool is held
// without being used.
constexpr std::size_t ARENA_SIZE = std::size_t{4} << 20;
// ARENA_SIZE is two steps, so populated_ never passes end_.
constexpr std::size_t POPULATE_STEP = std::size_t{2} << 20;

#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
// Where the headers lack the name, the raw advice value is passed; a kernel that does not know it
// returns an error, which is ignored.
constexpr int POPULATE_WRITE = 23;
#endif

// Whether `bytes` are all zero.
bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    // Byte 0 is zero and each byte equals the next, so all are zero: for size 3 it checks b0 == 0,
    // b0 == b1 and b1 == b2.
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace

BlockPool::~BlockPool() = default;

// Hands out zeroed blocks under the mutex: a freed block is cleared with memset, and a fresh one
// comes from an anonymous mapping, which the kernel fills with zeros.
void* BlockPool::acquire() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        std::memset(block, 0, block_size_);
        ++in_use_;
        return block;
    }
    // When the current arena cannot fit one more block, a new 4 MiB arena is mapped and the old
    // arena's tail is left unused; a failed mapping returns nullptr, which callers check.
    if (static_cast<std::size_t>(end_ - next_) < block_size_) {
        auto arena = vyx_support::Mapping::map(ARENA_SIZE, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (!arena) {
            return nullptr;
        }
        (void)::madvise(arena->data(), ARENA_SIZE, MADV_HUGEPAGE);  // a hint: without it, small pages
        // populated_ starts again at the new arena's start.
        next_ = static_cast<std::uint8_t*>(arena->data());
        populated_ = next_;
        end_ = next_ + ARENA_SIZE;
        arenas_.push_back(std::move(*arena));
    }
    std::uint8_t* block = next_;
    next_ += block_size_;
    // populated_ moves on in 2 MiB steps until it covers the new block's end: with 1 KiB blocks,
    // the first block populates the first step and the 2049th the second.
    while (populated_ < next_) {
        // One call faults a step of pages in; where the kernel refuses, first
        // touch does it page by page.
        (void)::madvise(populated_, POPULATE_STEP, POPULATE_WRITE);
        populated_ += POPULATE_STEP;
    }
    ++in_use_;
    return block;
}

// Freed blocks are only listed here; they are zeroed when handed out again.
void BlockPool::release(void* block) {
    std::lock_guard lock(mutex_);
    free_.push_back(block);
    --in_use_;
}

std::size_t BlockPool::blocks_in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

// Counts blocks of all three pools, data pages, decoded pages and regions, each times its block
// size.
std::size_t PagePool::bytes_in_use() const {
    return pages.blocks_in_use() * pages.block_size() + decoded.blocks_in_use() * decoded.block_size() +
           regions.blocks_in_use() * regions.block_size();
}

// The moved-from memory is left with no regions and no cell faults, so clearing it releases
// nothing.
TileMemory::TileMemory(TileMemory&& other) noexcept
    : pool_(other.pool_), regions_(std::exchange(other.regions_, {})), cell_faults_(std::exchange(other.cell_faults_, {})) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
    if (this != &other) {
        // This object's own blocks go back to its own pool before the other pool is taken over.
        clear();
        pool_ = other.pool_;
        regions_ = std::exchange(other.regions_, {});
        cell_faults_ = std::exchange(other.cell_faults_, {});
    }
    return *this;
}

// Returns every data page and decoded page to its pool, then the region itself, and nulls the
// slot, so the memory then reads as all zero.
void TileMemory::clear() {
    cell_faults_ = {};
    for (PagePool::Region*& region : regions_) {
        if (region == nullptr) {
            continue;
        }
        for (std::uint32_t i = 0; i < MEMORY_REGION_PAGES; ++i) {
            if (region->pages[i] != nullptr) {
                pool_->pages.release(region->pages[i]);
            }
            if (region->decoded[i] != nullptr) {
                pool_->decoded.release(region->decoded[i]);
            }
        }
        pool_->regions.release(region);
        region = nullptr;
    }
}

// Counts data pages only; decoded pages and regions are not included.
std::size_t TileMemory::pages_in_use() const {
    std::size_t count = 0;
    for (const PagePool::Region* region : regions_) {
        if (region != nullptr) {
            count += static_cast<std::size_t>(std::ranges::count_if(region->pages, [](const std::uint8_t* page) { return page != nullptr; }));
        }
    }
    return count;
}

// Regions are acquired on first use; a new one comes zeroed, so its page slots start null, and
// nullptr comes back when the pool cannot map more.
PagePool::Region* TileMemory::region_for(std::uint32_t offset) {
    PagePool::Region*& region = regions_[offset >> MEMORY_REGION_SHIFT];
    if (region == nullptr) {
        region = static_cast<PagePool::Region*>(pool_->regions.acquire());
    }
    return region;
}

std::uint8_t* TileMemory::page_for(std::uint32_t offset) {
    PagePool::Region* region = region_for(offset);
    if (region == nullptr) {
        return nullptr;
    }
    std::uint8_t*& page = region->pages[page_index(offset)];
    if (page == nullptr) {
        // A new page is zeroed, matching read, which treats a missing page as zeros.
        page = static_cast<std::uint8_t*>(pool_->pages.acquire());
    }
    return page;
}

DecodedWord* TileMemory::new_decoded_page(std::uint32_t offset) {
    PagePool::Region* region = region_for(offset);
    if (region == nullptr) {
        return nullptr;
    }
    DecodedWord*& decoded = region->decoded[page_index(offset)];
    if (decoded == nullptr) {
        decoded = static_cast<DecodedWord*>(pool_->decoded.acquire());
        if (decoded != nullptr) {
            // The block holds one entry past the page's last word, marked PAGE_END as an end mark
            // after MEMORY_PAGE_WORDS entries.
            decoded[MEMORY_PAGE_WORDS].op = DecodedWord::PAGE_END;
        }
    }
    return decoded;
}

// Stores a word at an offset from the tile memory base, acquiring the page if needed, and false
// when no page can be had; the word's decoded entry is dropped so it is decoded afresh.
bool TileMemory::store_new_page(std::uint32_t offset, std::uint32_t value) {
    std::uint8_t* page = page_for(offset);
    if (page == nullptr) {
        return false;
    }
    page_store32(page + (offset & (MEMORY_PAGE_SIZE - 1)), value);
    drop_decoded(offset, 4);
    return true;
}

void TileMemory::drop_decoded(std::uint32_t offset, std::size_t size) {
    const std::uint32_t end = static_cast<std::uint32_t>(offset + size);
    // The start is rounded down to a word, so a 2-byte write at offset 6 drops the word at 4.
    for (std::uint32_t at = offset & ~3u; at < end; at += 4) {
        const PagePool::Region* region = regions_[at >> MEMORY_REGION_SHIFT];
        DecodedWord* decoded = region == nullptr ? nullptr : region->decoded[page_index(at)];
        if (decoded == nullptr) {
            // Nothing decoded in this page: on to the next one.
            at = (at | (MEMORY_PAGE_SIZE - 1)) - 3;
            continue;
        }
        decoded[(at & (MEMORY_PAGE_SIZE - 1)) >> 2].op = DecodedWord::NOT_DECODED;
    }
}

bool TileMemory::raw_load32(std::uint32_t address, std::uint32_t& value) const {
    // Addresses here are absolute; alignment and range are checked before the base is taken off.
    if ((address & 3) != 0 || !contains(address, 4)) {
        return false;
    }
    value = word_at(address - vyx_hw::TILE_MEMORY_BASE);
    return true;
}

bool TileMemory::raw_store32(std::uint32_t address, std::uint32_t value) {
    if ((address & 3) != 0 || !contains(address, 4)) {
        return false;
    }
    return raw_store(address - vyx_hw::TILE_MEMORY_BASE, value);
}

// An alias sends accesses of other to address, so both names share address's cell; the first
// matching alias wins.
std::uint32_t TileMemory::cell_of(std::uint32_t address) const {
    for (const CellFault& fault : cell_faults_) {
        if (fault.kind == CellFault::Kind::Alias && fault.other == address) {
            return fault.address;
        }
    }
    return address;
}

bool TileMemory::faulty_load32(std::uint32_t address, std::uint32_t& value) const {
    const std::uint32_t cell = cell_of(address);
    if (!raw_load32(cell, value)) {
        return false;
    }
    for (const CellFault& fault : cell_faults_) {
        // Stuck bits are forced on loads as well, so they show even in a word filled by write:
        // mask 0x20, value 0x20 and memory 0x01 load as 0x21.
        if (fault.kind == CellFault::Kind::Stuck && fault.address == cell) {
            value = (value & ~fault.mask) | fault.value;
        }
    }
    return true;
}

bool TileMemory::faulty_store32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t cell = cell_of(address);
    std::uint32_t old = 0;
    if (!raw_load32(cell, old)) {
        return false;
    }
    for (const CellFault& fault : cell_faults_) {
        if (fault.address != cell) {
            continue;
        }
        switch (fault.kind) {
        case CellFault::Kind::Stuck: value = (value & ~fault.mask) | fault.value; break;
        // No-rise keeps a 0 bit at 0: mask 0x4, old 0 and new 0x4 store 0, while a 1 bit may still
        // fall.
        case CellFault::Kind::NoRise: value &= old | ~fault.mask; break;
        // No-fall keeps a 1 bit at 1: mask 0x4, old 0x4 and new 0 store 0x4.
        case CellFault::Kind::NoFall: value |= old & fault.mask; break;
        case CellFault::Kind::Coupling:
        case CellFault::Kind::Alias: break;
        }
    }
    if (!raw_store32(cell, value)) {
        return false;
    }
    // Each store to a coupled cell then flips the mask bits of the other word, even when the
    // stored value is unchanged; the victim is written raw, so its own cell faults do not touch
    // that flip.
    for (const CellFault& fault : cell_faults_) {
        if (fault.kind == CellFault::Kind::Coupling && fault.address == cell) {
            std::uint32_t victim = 0;
            if (raw_load32(fault.other, victim) && !raw_store32(fault.other, victim ^ fault.mask)) {
                return false;
            }
        }
    }
    return true;
}

bool TileMemory::load16(std::uint32_t address, std::uint32_t& value) const {
    if ((address & 1) != 0 || !contains(address, 2)) {
        return false;
    }
    std::uint32_t word = 0;
    if (!cell_faults_.empty()) [[unlikely]] {
        if (!faulty_load32(address & ~3u, word)) {
            return false;
        }
    } else {
        word = word_at((address & ~3u) - vyx_hw::TILE_MEMORY_BASE);
    }
    // address & 2 is 0 or 2, so the shift is 0 or 16: the half at byte 2 of the word is its upper
    // 16 bits.
    value = (word >> (8 * (address & 2))) & 0xFFFF;
    return true;
}

bool TileMemory::store16(std::uint32_t address, std::uint32_t value) {
    if ((address & 1) != 0 || !contains(address, 2)) {
        return false;
    }
    // The word's other half as the cell holds it, the new half merged in.
    const std::uint32_t cell = cell_faults_.empty() ? address & ~3u : cell_of(address & ~3u);
    const std::uint32_t shift = 8 * (address & 2);
    // The other half is read raw from the cell, so stuck bits are not applied to it here;
    // faulty_store32 applies them to the whole word.
    const std::uint32_t word = (word_at(cell - vyx_hw::TILE_MEMORY_BASE) & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
    if (!cell_faults_.empty()) [[unlikely]] {
        // The aligned address, not the cell, is passed, since faulty_store32 resolves aliases
        // itself.
        return faulty_store32(address & ~3u, word);
    }
    return raw_store(cell - vyx_hw::TILE_MEMORY_BASE, word);
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    // The size is capped at TILE_MEMORY_SIZE + 1 before the 32-bit cast, so a huge span cannot
    // wrap into a small one and still fails.
    if (!contains(address, static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), vyx_hw::TILE_MEMORY_SIZE + 1)))) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint32_t offset = address + static_cast<std::uint32_t>(done) - vyx_hw::TILE_MEMORY_BASE;
        const std::uint32_t in_page = offset & (MEMORY_PAGE_SIZE - 1);
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, MEMORY_PAGE_SIZE - in_page);
        const PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT];
        // An all-zero chunk for a page never allocated is skipped, since a missing page already
        // reads as zeros; a zero-filled image takes no pages.
        const bool untouched = region == nullptr || region->pages[page_index(offset)] == nullptr;
        if (!untouched || !all_zero(bytes.data() + done, n)) {
            std::uint8_t* page = page_for(offset);
            if (page == nullptr) {
                return false;
            }
            std::memcpy(page + in_page, bytes.data() + done, n);
            // Bytes are copied without going through cell faults, and the decoded words they cover
            // are dropped.
            drop_decoded(offset, n);
        }
        done += n;
    }
    return true;
}

bool TileMemory::read(std::uint32_t address, std::span<std::uint8_t> bytes) const {
    if (!contains(address, static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), vyx_hw::TILE_MEMORY_SIZE + 1)))) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint32_t offset = address + static_cast<std::uint32_t>(done) - vyx_hw::TILE_MEMORY_BASE;
        const std::uint32_t in_page = offset & (MEMORY_PAGE_SIZE - 1);
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, MEMORY_PAGE_SIZE - in_page);
        const PagePool::Region* region = regions_[offset >> MEMORY_REGION_SHIFT];
        const std::uint8_t* page = region == nullptr ? nullptr : region->pages[page_index(offset)];
        // A missing region or page reads as zeros; cell faults are not applied here.
        if (page == nullptr) {
            std::memset(bytes.data() + done, 0, n);
        } else {
            std::memcpy(bytes.data() + done, page + in_page, n);
        }
        done += n;
    }
    return true;
}

}  // namespace device_model
