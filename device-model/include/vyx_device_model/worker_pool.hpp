// A pool of worker threads that runs one job at a time over a range of
// indices, the calling thread taking part. Its owner decides who shares it:
// a model makes one of its own unless its options hand it one, and a program
// driving several models at once hands them all the same pool, so that they
// share the cores instead of each taking every one. Indices are claimed one by one, so
// which thread runs which index varies from run to run: a job must make each
// index's work independent of every other's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace device_model {

class WorkerPool {
public:
    // `threads` counts the caller: 1 runs every job on the caller alone.
    // Workers start on the first job that has more than one index.
    explicit WorkerPool(unsigned threads) : threads_(threads < 1 ? 1 : threads) {}
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const { return threads_; }

    // The most indices one job may have.
    static constexpr std::size_t MAX_INDICES = 0xFFFF;

    // Runs job(i) for every i in [0, count) (count <= MAX_INDICES) and
    // returns once all have returned. Several threads may call it: while one
    // caller's job has the workers, the others run theirs alone.
    template <typename Job>
    void for_each(std::size_t count, Job& job) {
        std::unique_lock lock(busy_, std::defer_lock);
        if (threads_ == 1 || count < 2 || !lock.try_lock()) {
            for (std::size_t i = 0; i < count; ++i) {
                job(i);
            }
            return;
        }
        run(count, [](void* context, std::size_t i) { (*static_cast<Job*>(context))(i); }, &job);
    }

private:
    using Call = void (*)(void*, std::size_t);

    void run(std::size_t count, Call call, void* context);
    // Claims and runs indices of generation `generation` until none is left.
    void work(std::uint32_t generation);
    void worker();

    const unsigned threads_;
    std::mutex busy_;  // held by the caller whose job has the workers
    std::vector<std::thread> workers_;
    // The running job: set before its generation is published in `claims_`.
    Call call_ = nullptr;
    void* context_ = nullptr;
    // Generation in bits 32-63, the job's index count in bits 16-31 and its
    // next unclaimed index in bits 0-15.
    std::atomic<std::uint64_t> claims_{0};
    // Generation of the latest job, what sleeping workers wait on.
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace device_model
