// Tile memory in 16 KiB chunks from pre-faulted arenas (see tile.hpp).
#include "vyx_device_model/tile.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <utility>
#include "vyx_support/bytes.hpp"

namespace device_model {
namespace {

// 256 chunks per arena: populating 4 MiB in one system call costs a fraction
// of faulting its 1024 pages in one by one.
constexpr std::size_t ARENA_SIZE = std::size_t{256} * MEMORY_CHUNK_SIZE;

#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = 23;
#endif

// An arena on huge pages where the kernel offers them, every page faulted
// writable by the kernel in one call; else populated by the mapping itself.
std::expected<vyx_support::Mapping, vyx_support::OsError> map_arena() {
    auto arena = vyx_support::Mapping::map(ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena) {
        (void)::madvise(arena->data(), ARENA_SIZE, MADV_HUGEPAGE);
        if (::madvise(arena->data(), ARENA_SIZE, POPULATE_WRITE) == 0) {
            return arena;
        }
    }
    return vyx_support::Mapping::map(ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                                     -1, 0);
}

}  // namespace

ChunkPool::~ChunkPool() = default;

std::uint8_t* ChunkPool::acquire() {
    if (!free_.empty()) {
        std::uint8_t* chunk = free_.back();
        free_.pop_back();
        std::memset(chunk, 0, MEMORY_CHUNK_SIZE);
        ++in_use_;
        return chunk;
    }
    if (next_ == end_) {
        auto arena = map_arena();
        if (!arena) {
            return nullptr;
        }
        next_ = static_cast<std::uint8_t*>(arena->data());
        end_ = next_ + ARENA_SIZE;
        arenas_.push_back(std::move(*arena));
    }
    std::uint8_t* chunk = next_;
    next_ += MEMORY_CHUNK_SIZE;
    ++in_use_;
    return chunk;
}

void ChunkPool::release(std::uint8_t* chunk) {
    free_.push_back(chunk);
    --in_use_;
}

TileMemory::TileMemory(TileMemory&& other) noexcept
    : pool_(other.pool_), chunks_(std::exchange(other.chunks_, {})), cell_faults_(std::exchange(other.cell_faults_, {})) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
    if (this != &other) {
        clear();
        pool_ = other.pool_;
        chunks_ = std::exchange(other.chunks_, {});
        cell_faults_ = std::exchange(other.cell_faults_, {});
    }
    return *this;
}

void TileMemory::clear() {
    cell_faults_ = {};
    for (std::uint8_t*& chunk : chunks_) {
        if (chunk != nullptr) {
            pool_->release(chunk);
            chunk = nullptr;
        }
    }
}

std::size_t TileMemory::chunks_in_use() const {
    std::size_t count = 0;
    for (const std::uint8_t* chunk : chunks_) {
        count += chunk != nullptr ? 1 : 0;
    }
    return count;
}

std::uint8_t* TileMemory::writable_chunk_for(std::uint32_t address) {
    std::uint8_t*& chunk = chunks_[(address - vyx_hw::TILE_MEMORY_BASE) >> MEMORY_CHUNK_SHIFT];
    if (chunk == nullptr) {
        chunk = pool_->acquire();
    }
    return chunk;
}

bool TileMemory::raw_load32(std::uint32_t address, std::uint32_t& value) const {
    if ((address & 3) != 0 || !contains(address, 4)) {
        return false;
    }
    const std::uint8_t* chunk = chunk_for(address);
    value = chunk == nullptr ? 0 : vyx_support::load_le32(chunk + (address & (MEMORY_CHUNK_SIZE - 1)));
    return true;
}

bool TileMemory::raw_store32(std::uint32_t address, std::uint32_t value) {
    if ((address & 3) != 0 || !contains(address, 4)) {
        return false;
    }
    std::uint8_t* chunk = writable_chunk_for(address);
    if (chunk == nullptr) {
        return false;
    }
    vyx_support::store_le32(chunk + (address & (MEMORY_CHUNK_SIZE - 1)), value);
    return true;
}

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
        case CellFault::Kind::NoRise: value &= old | ~fault.mask; break;
        case CellFault::Kind::NoFall: value |= old & fault.mask; break;
        case CellFault::Kind::Coupling:
        case CellFault::Kind::Alias: break;
        }
    }
    if (!raw_store32(cell, value)) {
        return false;
    }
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

bool TileMemory::load32(std::uint32_t address, std::uint32_t& value) const {
    if (!cell_faults_.empty()) [[unlikely]] {
        return faulty_load32(address, value);
    }
    return raw_load32(address, value);
}

bool TileMemory::store32(std::uint32_t address, std::uint32_t value) {
    if (!cell_faults_.empty()) [[unlikely]] {
        return faulty_store32(address, value);
    }
    return raw_store32(address, value);
}

bool TileMemory::load16(std::uint32_t address, std::uint32_t& value) const {
    if ((address & 1) != 0 || !contains(address, 2)) {
        return false;
    }
    if (!cell_faults_.empty()) [[unlikely]] {
        std::uint32_t word = 0;
        if (!faulty_load32(address & ~3u, word)) {
            return false;
        }
        value = (word >> (8 * (address & 2))) & 0xFFFF;
        return true;
    }
    const std::uint8_t* chunk = chunk_for(address);
    if (chunk == nullptr) {
        value = 0;
    } else {
        value = vyx_support::load_le<std::uint16_t>(chunk + (address & (MEMORY_CHUNK_SIZE - 1)));
    }
    return true;
}

bool TileMemory::store16(std::uint32_t address, std::uint32_t value) {
    if ((address & 1) != 0 || !contains(address, 2)) {
        return false;
    }
    if (!cell_faults_.empty()) [[unlikely]] {
        // The word's other half as the cell holds it, the new half merged in.
        std::uint32_t word = 0;
        if (!raw_load32(cell_of(address & ~3u), word)) {
            return false;
        }
        const unsigned shift = 8 * (address & 2);
        word = (word & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
        return faulty_store32(address & ~3u, word);
    }
    std::uint8_t* chunk = writable_chunk_for(address);
    if (chunk == nullptr) {
        return false;
    }
    vyx_support::store_le<std::uint16_t>(chunk + (address & (MEMORY_CHUNK_SIZE - 1)), static_cast<std::uint16_t>(value));
    return true;
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!contains(address, static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), vyx_hw::TILE_MEMORY_SIZE + 1)))) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const std::uint32_t in_chunk = at & (MEMORY_CHUNK_SIZE - 1);
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, MEMORY_CHUNK_SIZE - in_chunk);
        std::uint8_t* chunk = writable_chunk_for(at);
        if (chunk == nullptr) {
            return false;
        }
        std::memcpy(chunk + in_chunk, bytes.data() + done, n);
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
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const std::uint32_t in_chunk = at & (MEMORY_CHUNK_SIZE - 1);
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, MEMORY_CHUNK_SIZE - in_chunk);
        const std::uint8_t* chunk = chunk_for(at);
        if (chunk == nullptr) {
            std::memset(bytes.data() + done, 0, n);
        } else {
            std::memcpy(bytes.data() + done, chunk + in_chunk, n);
        }
        done += n;
    }
    return true;
}

}  // namespace device_model
