// The tiles: each one's memory, execution contexts and stop requests, and the
// run list of tiles whose context 0 executes as device time advances.
//
// A tile runs when it is looked at. Device time moves on every host access
// and every host sleep, but a running tile executes the instructions that
// time holds only when something reads or changes it (through operator[],
// at() and the other members here): then it catches up with device time in
// one run. A tile's run depends on nothing but the tile, so one run of N
// instructions ends exactly where N runs of one would; what changes is only
// that a tile streams through its memory in long runs instead of 64
// instructions at a time between 1471 others. When the tile looked at is far
// behind, every running tile catches up at once, on the worker pool.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "context.hpp"
#include "vyx_device_model/tile.hpp"
#include "vyx_device_model/worker_pool.hpp"

namespace device_model {

// Host memory for the tile states, in transparent huge pages: a device's
// states (over a KiB each) take one fault of 2 MiB where the heap's small
// pages would take one per 4 KiB.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    explicit HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        void* memory = ::operator new(length(n), std::align_val_t{HUGE_PAGE});
        (void)::madvise(memory, length(n), MADV_HUGEPAGE);  // a hint: without it, small pages
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, std::size_t n) { ::operator delete(p, length(n), std::align_val_t{HUGE_PAGE}); }
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }

private:
    static std::size_t length(std::size_t n) { return (n * sizeof(T) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
};

struct TileState {
    explicit TileState(PagePool& pool) : memory(pool) {}

    TileMemory memory;
    std::array<Context, TILE_CONTEXTS> contexts{};
    std::uint32_t stop_requests = 0;  // debug word 1: a set bit stops that context
    std::uint32_t tdi_data = 0;       // debug word 7, the special register 0x70
    bool bootloader = false;          // the autoloader installed the secondary loader
    bool loaded = false;              // a batch delivered its image
    bool started = false;             // context 0 was started
    bool in_run_list = false;
    std::uint64_t ran_to = 0;         // device time (instructions) context 0 has run up to
};

class Tiles final : public Clocked {
public:
    explicit Tiles(ModelContext& context);

    std::uint32_t count() const { return static_cast<std::uint32_t>(tiles_.size()); }
    // The tile, caught up with device time.
    TileState& operator[](std::uint32_t tile) const {
        catch_up(tile);
        return tiles_[tile];
    }
    const TileState& at(std::uint32_t tile) const {
        catch_up(tiles_.at(tile) , tile);
        return tiles_[tile];
    }
    // Every tile caught up with device time.
    void catch_up_all() const;

    // Starts context 0 of `tile` at `pc`.
    void start(std::uint32_t tile, std::uint32_t pc);
    void set_stop_requests(std::uint32_t tile, std::uint32_t value);
    // Lets stopped contexts in `mask` whose stop bit is clear run on.
    void release(std::uint32_t tile, std::uint32_t mask);
    bool unstoppable(std::uint32_t tile, std::uint32_t context) const;
    // The state word: 2 bits per context.
    std::uint32_t state_word(std::uint32_t tile) const;
    std::size_t memory_bytes() const {
        catch_up_all();
        return pool_.bytes_in_use();
    }

    // One host access of device time; the tiles run when looked at.
    void advance() override { now_ += context_.options.instructions_per_access; }
    // `instructions` of device time pass.
    void pass(std::uint64_t instructions) { now_ += instructions; }
    void reset() override;

private:
    void catch_up(std::uint32_t tile) const { catch_up(tiles_[tile], tile); }
    void catch_up(TileState& tile, std::uint32_t t) const {
        if (tile.ran_to != now_) {
            run_tile(tile, t);
        }
    }
    // Runs context 0 of the tile up to device time (if it runs).
    void run_tile(TileState& tile, std::uint32_t t) const;
    // Runs a running context 0 for `instructions` of device time.
    void run_for(TileState& tile, std::uint32_t t, std::uint64_t instructions) const;
    void stopped(std::uint32_t tile, Context& context) const;
    void apply_stop_requests(std::uint32_t tile);
    void make_runnable(std::uint32_t tile);

    // Running tiles execute when looked at, which may be from a const
    // member: what they execute is the device's state as of now.
    ModelContext& context_;
    mutable PagePool pool_;  // before the tiles, whose memory returns to it
    mutable std::vector<TileState, HugePageAllocator<TileState>> tiles_;
    mutable std::vector<std::uint32_t> running_;  // tiles with a running context 0
    std::shared_ptr<WorkerPool> workers_;  // the options' pool, or one of the model's own
    std::uint64_t now_ = 0;  // device time: instructions since reset
};

}  // namespace device_model
