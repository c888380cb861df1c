// Tiles advancing on several threads: the same faulted programs, loaded and
// driven through the node as the driver does, leave the same device behind
// with 1, 2 and 7 threads: every tile's memory and contexts, the debug words'
// answers along the way, the marks, the violations and the ledger.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "harness.hpp"
#include "vyx_device_model/worker_pool.hpp"

namespace device_model::testing {
namespace {

constexpr std::uint32_t TILES = 300;
constexpr std::uint32_t DEBUGGED_TILE = 10;

// Tile t: passes the initial sync, then stores and sums a countdown of
// 100 + 997 * t % 5000 words at 0x60000 (through its memory-cell faults), and
// ends on its own last word: a trap, a halt, an undecodable word, or a load
// outside memory. Every fifth tile first patches its loop's add into a sub.
std::vector<std::uint8_t> program(std::uint32_t t) {
    const std::uint32_t ends[] = {word(tile_isa::encode_trap(3)), word(tile_isa::encode_halt()), 0xFFFFFFFF,
                                  word(tile_isa::encode_ld32(1, 0, 0, 0))};
    std::vector<std::uint32_t> code{
        word(tile_isa::encode_setzi(1, 0x4C100)),  // 0x4C010
        word(tile_isa::encode_ld32(2, 1, 0, 0)),   // r2 = the count
        word(tile_isa::encode_setzi(3, 0x60000)),
        0x40C00000,                                // sync 12
        word(tile_isa::encode_ld32(7, 1, 0, 1)),   // 0x4C020: the word patched in
        word(tile_isa::encode_setzi(8, 0x4C034)),
        t % 5 == 0 ? word(tile_isa::encode_st32(7, 8, 0, 0)) : word(tile_isa::encode_add(0, 0, 0)),
        word(tile_isa::encode_st32(2, 3, 0, 0)),   // 0x4C02C: loop
        word(tile_isa::encode_ld32(4, 3, 0, 0)),
        word(tile_isa::encode_add(5, 5, 4)),       // 0x4C034: patched
        word(tile_isa::encode_addi(3, 3, 4)),
        word(tile_isa::encode_addi(2, 2, -1)),
        word(tile_isa::encode_bnz(2, 0x4C02C)),
        word(tile_isa::encode_st32(5, 1, 0, 2)),
        ends[t % 4],
    };
    code.resize((0x4C100 - 0x4C010) / 4, 0);
    code.push_back(100 + 997 * t % 5000);
    code.push_back(word(tile_isa::encode_sub(5, 5, 4)));
    return words_to_bytes(code);
}

constexpr const char* FAULTS =
    "tile=3:stuck=0x60010/3/1;tile=70:couple=0x60000/0x60008/5;tile=71:alias=0x60004/0x6000C;"
    "tile=21:exception=PBRK1;tile=150:corrupt=0x4C030;tile=200:stop-at=0x4C02C;tile=250:never-stops;"
    "tile=251:no-rise=0x60000/0;tile=252:no-fall=0x60004/31;tile=253:corrupt=0x4C100/12";

struct DeviceState {
    std::vector<std::uint32_t> answers;  // every register read, in order
    std::vector<std::vector<std::uint8_t>> memory;
    std::vector<std::vector<std::uint32_t>> contexts;
    std::vector<std::string> violations;
    std::vector<std::string> ledger;
    std::uint32_t acknowledged_marks = 0;
    std::size_t memory_bytes = 0;
    bool operator==(const DeviceState&) const = default;
};

DeviceState run_device(std::uint32_t threads, std::shared_ptr<WorkerPool> workers = nullptr) {
    Options options = test_options(TILES);
    options.threads = threads;
    // A fast link, so that the load leaves the longer programs running.
    options.link_bytes_per_second = 1'000'000'000'000;
    options.workers = std::move(workers);
    Host host(options);
    EXPECT_TRUE(apply_fault_list(FAULTS, TILES, host.model->faults()));
    EXPECT_TRUE(host.install(valid_bootloader(), TILES));
    HostBuffer buffer(std::size_t{1} << 20);
    host.prepare_transport(buffer);
    for (std::uint32_t first = 0; first < TILES; first += vyx_hw::TILES_PER_BATCH) {
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;
        for (std::uint32_t t = first; t < std::min<std::uint32_t>(TILES, first + vyx_hw::TILES_PER_BATCH); ++t) {
            images.emplace_back(t, program(t));
        }
        buffer.fill_batch(images);
        EXPECT_TRUE(host.handshake());
    }
    std::memset(buffer.data(), 0xFF, buffer.size());
    EXPECT_TRUE(host.handshake());
    EXPECT_TRUE(host.handshake());  // the initial sync

    DeviceState state;
    auto read = [&](std::uint32_t tile, std::uint32_t w) {
        state.answers.push_back(host.read(static_cast<std::uint32_t>(vyx_hw::tile_debug_register(tile, w))));
    };
    auto write = [&](std::uint32_t tile, std::uint32_t w, std::uint32_t value) {
        host.write(static_cast<std::uint32_t>(vyx_hw::tile_debug_register(tile, w)), value);
    };
    for (std::uint32_t access = 0; access < 300; ++access) {
        read(access * 7 % TILES, vyx_hw::TILE_DEBUG_CONTEXT_STATES);
        if (access == 20) {
            // A debugger stops a running tile, reads its pc through the TDI and lets it go.
            write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_STOP_REQUEST, 1);
            read(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_CONTEXT_STATES);
            for (std::uint32_t instruction : {0x41000000u, 0x43008070u}) {
                write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_TDI_COMMAND, vyx_hw::TILE_DEBUG_TDI_COMMAND_EXECUTE);
                write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_TDI_CONTEXT, 0);
                write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION, instruction);
                for (int i = 0; i < 3; ++i) {
                    read(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_TDI_STATUS);
                }
            }
            read(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_TDI_DATA);
            write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_STOP_REQUEST, 0);
            write(DEBUGGED_TILE, vyx_hw::TILE_DEBUG_STOP_RELEASE, 1);
        }
    }
    for (std::uint32_t t = 0; t < TILES; ++t) {
        std::vector<std::uint8_t> bytes(vyx_hw::TILE_MEMORY_SIZE);
        EXPECT_TRUE(host.model->tile_memory(t).read(vyx_hw::TILE_MEMORY_BASE, bytes));
        state.memory.push_back(std::move(bytes));
        std::vector<std::uint32_t> contexts;
        for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
            const Context& context = host.model->context(t, c);
            contexts.insert(contexts.end(), context.r.begin(), context.r.end());
            contexts.insert(contexts.end(), {context.pc, context.status, static_cast<std::uint32_t>(context.cycles),
                                             context.state, context.resume_state, context.passed_initial_sync});
        }
        state.contexts.push_back(std::move(contexts));
    }
    state.violations = host.model->violations();
    state.ledger = host.model->ledger();
    state.acknowledged_marks = host.model->acknowledged_marks();
    state.memory_bytes = host.model->tile_memory_bytes();
    return state;
}

TEST(Threads, EveryThreadCountLeavesTheSameDevice) {
    const DeviceState one = run_device(1);
    // The programs did what they were written to: some tiles still run, the
    // others stopped each its own way, and the faults took effect.
    constexpr std::size_t PC = 16, STATUS = 17, STATE = 19;
    auto sum_stored = [&](std::uint32_t t) {
        std::uint32_t sum = 0;
        std::memcpy(&sum, one.memory[t].data() + (0x4C108 - vyx_hw::TILE_MEMORY_BASE), 4);
        return sum;
    };
    const std::uint32_t n0 = 100, n1 = 100 + 997;
    EXPECT_EQ(sum_stored(0), 0 - n0 * (n0 + 1) / 2);  // patched into a sub
    EXPECT_EQ(sum_stored(1), n1 * (n1 + 1) / 2);
    EXPECT_EQ(one.contexts[0][STATUS], 0x30u);   // trap 3
    EXPECT_EQ(one.contexts[1][STATE], CONTEXT_STOPPED);
    EXPECT_EQ(one.contexts[1][STATUS], 0u);      // halt
    EXPECT_EQ(one.contexts[2][STATUS], 0xC0u);   // undecodable word
    EXPECT_EQ(one.contexts[21][STATUS], 0x30u);  // PBRK1 instead of its halt
    EXPECT_EQ(one.contexts[200][PC], 0x4C02Cu);
    EXPECT_GT(std::ranges::count_if(one.contexts, [](const auto& c) { return c[STATE] == CONTEXT_RUNNING; }), 10);
    for (std::uint32_t threads : {2u, 7u}) {
        SCOPED_TRACE(threads);
        const DeviceState many = run_device(threads);
        EXPECT_EQ(many.answers, one.answers);
        EXPECT_EQ(many.contexts, one.contexts);
        EXPECT_TRUE(many.memory == one.memory);
        EXPECT_EQ(many.violations, one.violations);
        EXPECT_EQ(many.ledger, one.ledger);
        EXPECT_EQ(many.acknowledged_marks, one.acknowledged_marks);
        EXPECT_EQ(many.memory_bytes, one.memory_bytes);
    }
}

// A pool of N threads runs its jobs on at most N distinct threads, the
// caller's included; each index sleeps a little, so every thread of the
// pool, and any thread too many, gets to claim some.
TEST(Threads, APoolOfNThreadsRunsJobsOnAtMostN) {
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        std::mutex mutex;
        std::set<std::thread::id> seen;
        auto job = [&](std::size_t) {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        for (int round = 0; round < 10; ++round) {
            pool.for_each(64, job);
        }
        EXPECT_LE(seen.size(), threads);
        if (threads > 1) {
            EXPECT_GT(seen.size(), 1u) << "the workers took no index";
        }
    }
}

// The threads of this process.
std::size_t process_threads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
}

// Two devices driven at once on one pool that their caller owns: while one
// device's step has the workers, the other runs its tiles alone, and each
// ends where a device on one thread does. The pool's two workers are the
// only threads the models leave behind, so its workers ran their tiles.
TEST(Threads, DevicesSharingTheirCallersPoolLeaveTheSameDevice) {
    const auto workers = std::make_shared<WorkerPool>(3);
    {
        auto model = DeviceModel::create({.threads = 5, .workers = workers});
        ASSERT_TRUE(model.has_value());
        EXPECT_EQ((*model)->options().threads, 3u);  // the pool's count, not the option's
    }

    const DeviceState one = run_device(1);
    const std::size_t threads_before = process_threads();
    DeviceState first;
    DeviceState second;
    std::thread other([&] { second = run_device(0, workers); });
    first = run_device(0, workers);
    other.join();
    EXPECT_TRUE(first == one);
    EXPECT_TRUE(second == one);
    EXPECT_EQ(process_threads(), threads_before + 2);
    EXPECT_EQ(workers.use_count(), 1);  // the models let go of it
}

}  // namespace
}  // namespace device_model::testing
