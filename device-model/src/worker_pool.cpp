// The worker pool (see worker_pool.hpp). A job's generation, its count and
// its next index share one atomic word, so a worker waking late for a
// finished job finds the generation moved on and claims nothing of the next
// one's by mistake; a worker reads the job only once it holds an index of it,
// which the caller waits for.
#include "vyx_device_model/worker_pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace device_model {
namespace {

// Spins before sleeping: host accesses come back to back while tiles run,
// and a worker that is still awake picks the next job up at once.
constexpr int SPINS_BEFORE_SLEEP = 100;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& thread : workers_) {
        thread.join();
    }
}

void WorkerPool::run(std::size_t count, Call call, void* context) {
    if (workers_.empty()) {
        for (unsigned i = 1; i < threads_; ++i) {
            workers_.emplace_back([this] { worker(); });
        }
    }
    call_ = call;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    claims_.store(std::uint64_t{generation} << 32 | std::uint64_t{count} << 16, std::memory_order_release);
    generation_.store(generation, std::memory_order_release);
    generation_.notify_all();
    work(generation);
    for (int spin = 0; done_.load(std::memory_order_acquire) != count; ++spin) {
        if (spin < SPINS_BEFORE_SLEEP) {
            relax();
        } else {
            std::this_thread::yield();
        }
    }
}

void WorkerPool::work(std::uint32_t generation) {
    std::uint64_t claim = claims_.load(std::memory_order_acquire);
    for (;;) {
        const std::size_t index = claim & 0xFFFF;
        if (claim >> 32 != generation || index >= (claim >> 16 & 0xFFFF)) {
            return;
        }
        if (!claims_.compare_exchange_weak(claim, claim + 1, std::memory_order_acquire, std::memory_order_acquire)) {
            continue;
        }
        call_(context_, index);
        done_.fetch_add(1, std::memory_order_release);
        claim = claims_.load(std::memory_order_acquire);
    }
}

void WorkerPool::worker() {
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t generation = generation_.load(std::memory_order_acquire);
        for (int spin = 0; generation == seen && spin < SPINS_BEFORE_SLEEP; ++spin) {
            relax();
            generation = generation_.load(std::memory_order_acquire);
        }
        if (generation == seen) {
            generation_.wait(seen, std::memory_order_acquire);
            continue;
        }
        if (stopping_.load()) {
            return;
        }
        seen = generation;
        work(generation);
    }
}

}  // namespace device_model
