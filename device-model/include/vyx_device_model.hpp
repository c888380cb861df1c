// A software model of the VYX device and its kernel driver, behind the
// driver's device-node seam. The driver's own code (register access, ioctls,
// the mailbox, host buffers and every loading protocol) runs unchanged above
// it; only open, the mapped window and ioctl are answered here.
//
// Time is device time, the same on any host: every running context executes
// `Options::instructions_per_second` instructions per second of it (64 M by
// default). Every host access (register load or store, ioctl) is
// `instructions_per_access` instructions of it (64: 1 us) and one step of every
// busy countdown, and a host's sleep lets it pass as well, so a poll that
// sleeps runs the tiles meanwhile. The clock the driver takes its deadlines
// from (now(), sleep_for()) is this device time, so whether a tile stops
// within a deadline depends on the tile's work and never on the host's speed,
// load or thread count. `ModelClock::Wall` asks for the host's monotonic clock
// instead, with real sleeps during which the device stands still.
//
// The model is driven from one thread at a time, like the driver above it.
// Inside, the running tiles advance on a pool of worker threads
// (`Options::workers`, or one of `Options::threads`, VYX_SIM_THREADS); a step ends only once every tile
// has made its move, so results are the same for any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyx_device_model/tile.hpp"
#include "vyx_device_model/tile_faults.hpp"
#include "vyx_exchange/topology.hpp"
#include "vyx_hw.hpp"
#include "vyx_support/error.hpp"

namespace device_model {

class WorkerPool;  // vyx_device_model/worker_pool.hpp

// The tiles of the device the model stands in for, the K7M0: physical tiles
// 0 to 1471.
inline constexpr std::uint32_t MAX_MODEL_TILES = vyx_exchange::k7m0_tile_count;

// The registers, requests and layouts the model answers are the hardware
// contract of vyx_hw, the same header the driver is written against.

// The clock now() and sleep_for() keep.
enum class ModelClock : std::uint8_t {
    Device,  // device time: accesses and sleeps advance it
    Wall,    // the host's monotonic clock; sleeps are real and the device waits
};

struct Options {
    // Physical tiles 0..tile_count-1 exist (1..MAX_MODEL_TILES).
    std::uint32_t tile_count = MAX_MODEL_TILES;
    // The only path open accepts; any other gives ENOENT.
    std::string node_path = "/dev/vyx0";
    ModelClock clock = ModelClock::Device;
    // The nominal rate of every tile: instructions a running context executes
    // per second of device time (1 to 1e12).
    std::uint64_t instructions_per_second = 64'000'000;
    // Device time one host access takes, in instructions (1 us at 64 per us).
    std::uint32_t instructions_per_access = 64;
    // Host accesses an autoloader run stays busy, and a TDI instruction.
    std::uint32_t autoloader_busy_accesses = 3;
    std::uint32_t tdi_busy_accesses = 2;
    // The host link's costs in device time. A register access takes
    // `instructions_per_access` (1 us). The device reads what a mark hands
    // over (a batch's slot table and frames, the whole execute sentinel) at
    // `link_bytes_per_second`, and brings the mark back to 0
    // `mark_latency` after it has read it (the initial synchronization's
    // mark: after every tile got there).
    std::uint64_t link_bytes_per_second = 4'000'000'000;
    std::chrono::nanoseconds mark_latency{1'000};
    // Threads that run the tiles, the calling one included (1..MAX_MODEL_THREADS;
    // 1 runs them on the caller alone). 0: one per core.
    std::uint32_t threads = 0;
    // The pool that runs the tiles, for models that share one; its own
    // thread count then stands in for `threads`. None: the model makes a pool
    // of its own of `threads` threads.
    std::shared_ptr<WorkerPool> workers;
};

inline constexpr std::uint32_t MAX_MODEL_THREADS = 256;


// Fault knobs: each makes one error path of the driver reachable. They may be
// set at any time and act from the next access on.
struct Faults {
    // open / mapping the window fail with this errno (0: no fault).
    int open_errno = 0;
    int map_errno = 0;
    // Anonymous mappings made through the node (host buffers) fail.
    int host_buffer_errno = 0;
    // Request → errno: every issue of that request fails.
    std::map<unsigned long, int> ioctl_errno;
    // The first word of the ICU reset reply.
    std::optional<std::uint32_t> icu_reply;
    // A register that reads `value` whatever is written, once the host has
    // read 0x302C back as acknowledged `after_observed_acknowledgements` times
    // since reset (0: from now on). So {0x302C, 1, 3} lets three batches
    // through and then holds the mark at 1.
    struct StuckRegister {
        std::uint32_t offset;
        std::uint32_t value;
        std::uint32_t after_observed_acknowledgements = 0;
    };
    std::vector<StuckRegister> stuck_registers;
    // Raised marks (counted from 0 since reset: batches, execute sentinel,
    // initial sync) that are accepted but never acknowledged.
    std::set<std::uint32_t> unacknowledged_marks;
    // A degraded host link: the transport's rate times `link_bandwidth`
    // (above 0, at most 1), every mark acknowledged `mark_delay` later, and
    // marks of a chance fault later still.
    double link_bandwidth = 1.0;
    std::chrono::nanoseconds mark_delay{0};
    std::vector<LateMarks> late_marks;
    bool autoloader_stuck_busy = false;
    // Every TDI instruction ends with this status word (instead of 0).
    std::optional<std::uint32_t> tdi_status;
    bool tdi_busy_forever = false;
    // (physical tile, context) pairs that ignore stop requests and show as running.
    std::set<std::pair<std::uint32_t, std::uint32_t>> unstoppable_contexts;
    // Stops on another exception and corrupted words (vyx_device_model/tile_faults.hpp).
    TileFaults tile_faults;
    // Tile faults of some loads only, drawn afresh at each load (the execute
    // sentinel) from `seed` and the load's number: the model's first load is
    // `first_load`, each later one the next number.
    std::vector<ChanceFault> chance_faults;
    std::uint64_t seed = DEFAULT_FAULT_SEED;
    std::uint64_t first_load = 1;
};

// Where the secondary-loader protocol stands.
enum class TransportPhase {
    Idle,         // marks are batches of frames or the execute sentinel
    Started,      // execute sentinel done: the next mark is the initial sync
    Synchronized  // initial sync acknowledged
};

class ModelError final : public vyx_support::Error {
public:
    explicit ModelError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

// What a program's environment says of the device. A program's main reads
// it once, `Environment::read(std::getenv)`, and passes it down: the model
// itself reads no environment.
struct Environment {
    std::optional<std::string> device;   // VYX_DEVICE: unset the real node, "sim" the model
    std::optional<std::string> devices;  // VYX_SIM_DEVICES: modelled devices, 1 when unset
    std::optional<std::string> faults;   // VYX_SIM_FAULTS (vyx_device_model/tile_faults.hpp)
    std::optional<std::string> seed;     // VYX_SIM_SEED: SEED or SEED/LOAD
    std::optional<std::string> threads;  // VYX_SIM_THREADS: 1..MAX_MODEL_THREADS, one per core when unset
    std::optional<std::string> clock;    // VYX_SIM_CLOCK: "device" (the default) or "wall"

    // `lookup(name)` is the variable's value, nullptr when unset.
    template <typename Lookup>
    static Environment read(Lookup&& lookup) {
        auto get = [&](const char* name) {
            const char* value = lookup(name);
            return value == nullptr ? std::nullopt : std::optional<std::string>(value);
        };
        return {get("VYX_DEVICE"), get("VYX_SIM_DEVICES"), get("VYX_SIM_FAULTS"),
                get("VYX_SIM_SEED"), get("VYX_SIM_THREADS"), get("VYX_SIM_CLOCK")};
    }

    // The one rule for VYX_DEVICE: unset is the real node, "sim" the model,
    // and any other value an error naming it, so that the model is never
    // picked without being asked for.
    std::expected<bool, ModelError> wants_model() const;
    // `base` with the thread count and clock the environment asks for; a
    // malformed value is an error naming it.
    std::expected<Options, ModelError> model_options(Options base = {}) const;
};

struct AttachedBuffer {
    std::uint64_t address;
    std::uint32_t size;
};

class DeviceModel final : public vyx_hw::NodeInterface {
public:
    static std::expected<std::unique_ptr<DeviceModel>, ModelError> create(const Options& options = {});
    ~DeviceModel() override;
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // The node seam.
    int open(const char* path, int flags) override;
    int close(int fd) override;
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int unmap(void* address, std::size_t length) override;
    int advise(void* address, std::size_t length, int advice) override;
    int ioctl(int fd, unsigned long request, unsigned long argument) override;
    std::uint32_t load32(const volatile std::uint32_t* address) override;
    void store32(volatile std::uint32_t* address, std::uint32_t value) override;
    Clock::time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    bool keeps_device_time() const override;

    // For tests: knobs, findings and a look inside without advancing time.
    Faults& faults();
    const Options& options() const;
    // Every protocol violation seen, oldest first, each naming what was
    // expected and what was found.
    const std::vector<std::string>& violations() const;
    std::uint32_t peek_register(std::uint32_t offset) const;
    void poke_register(std::uint32_t offset, std::uint32_t value);
    const Context& context(std::uint32_t tile, std::uint32_t context) const;
    const TileMemory& tile_memory(std::uint32_t tile) const;
    bool write_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
    // Starts context 0 of `tile` at `pc`, as the execute sentinel does.
    void start_tile(std::uint32_t tile, std::uint32_t pc);
    // Advances the device as `accesses` host accesses would.
    void advance(std::uint64_t accesses);
    bool bootloader_installed(std::uint32_t tile) const;
    bool tile_loaded(std::uint32_t tile) const;
    TransportPhase transport_phase() const;
    std::uint32_t raised_marks() const;
    std::uint32_t acknowledged_marks() const;
    std::uint32_t accepted_batches() const;
    std::optional<AttachedBuffer> attached_buffer(std::uint32_t index) const;
    std::uint64_t host_accesses() const;
    // Device time since the model was made (whichever clock now() keeps).
    std::chrono::nanoseconds device_time() const;
    std::uint32_t icu_resets() const;
    bool monitoring() const;
    // Host memory held for tile memory.
    std::size_t tile_memory_bytes() const;

    // The ledger of what the host holds or left raised, one entry each: an
    // open node, window mappings, host buffer attachments, parked exchange
    // buffers, a raised host sync mark. Empty once a host has cleaned up.
    std::vector<std::string> ledger() const;
    // The ledger as the last successful close found it (the node itself
    // aside); empty before any close.
    const std::vector<std::string>& ledger_at_close() const;

private:
    explicit DeviceModel(const Options& options);

    // The parts behind the node (src/model.cpp).
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The device the environment names (Environment::wants_model): the real node
// the caller passes (the driver's linux_node()), or a model.
class NodeSelection {
public:
    vyx_hw::NodeInterface& node() const { return model_ ? *model_ : *real_; }
    // The model when one was selected, else nullptr.
    DeviceModel* model() const { return model_.get(); }

private:
    friend std::expected<NodeSelection, ModelError> select_device_node(const Environment&, vyx_hw::NodeInterface&,
                                                                       const Options&, std::uint32_t, std::uint32_t);
    vyx_hw::NodeInterface* real_ = nullptr;
    std::unique_ptr<DeviceModel> model_;
};

// The node for the device /dev/vyx0 as `environment` selects it: `real`, or a
// model made from `options` with the environment's thread count, clock,
// faults and seed (as device 0 of VYX_SIM_DEVICES sees the faults).
std::expected<NodeSelection, ModelError> select_node(const Environment& environment, vyx_hw::NodeInterface& real,
                                                     const Options& options = {});
// The same for modelled device `device` of `device_count` (the faults are
// checked even for a device at or above the count, and applied to none).
std::expected<NodeSelection, ModelError> select_device_node(const Environment& environment, vyx_hw::NodeInterface& real,
                                                            const Options& options, std::uint32_t device,
                                                            std::uint32_t device_count);

}  // namespace device_model
