// A software model of the VYX device and its kernel driver, behind the
// driver's device-node seam. The driver's own code (register access, ioctls,
// the mailbox, host buffers and every loading protocol) runs unchanged above
// it; only open, the mapped window and ioctl are answered here.
//
// Time is deterministic: every host access (register load or store, ioctl)
// advances the device by one step (a fixed number of instructions per running
// tile, one step of every busy countdown), so a run replays identically. The
// clock the driver takes deadlines from is the real monotonic clock unless
// `Options::virtual_clock` asks for one that only sleeps and accesses advance.
//
// The model is single-threaded, like the driver above it.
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
#include "vyx_driver/node.hpp"
#include "vyx_support/error.hpp"

namespace device_model {

inline constexpr std::uint32_t MAX_TILES = 1472;

// Registers of the configuration window the model gives meaning to.
inline constexpr std::uint32_t REG_CCSR = 0x2000;
inline constexpr std::uint32_t CCSR_RESET_VALUE = 0x402;
inline constexpr std::uint32_t REG_AUTOLOADER_CONTROL = 0x2068;
inline constexpr std::uint32_t REG_AUTOLOADER_DESCRIPTOR = 0x206C;
inline constexpr std::uint32_t REG_AUTOLOADER_DATA = 0x2070;
inline constexpr std::uint32_t AUTOLOADER_BUSY = 0x100;
inline constexpr std::uint32_t REG_HOST_SYNC_MARK = 0x302C;
inline constexpr std::uint32_t REG_HOST_SYNC_SECOND = 0x3030;
inline constexpr std::uint32_t REG_TRANSPORT_MODE = 0x3044;
inline constexpr std::uint32_t TRANSPORT_MODE_LOADING = 0x800;
inline constexpr std::uint32_t REG_TILE_DEBUG = 0x30000;
inline constexpr std::uint32_t XB_PARKED = 0x7FFFFFA;
inline constexpr std::uint32_t XB_PRIMARY_OPERATIONAL = 0x2;

// Exchange-buffer control register of instance 0..15.
constexpr std::uint32_t xb_register(std::uint32_t instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}
// Debug word `word` of physical tile `tile`.
constexpr std::uint32_t tile_debug_register(std::uint32_t tile, std::uint32_t word) {
    return REG_TILE_DEBUG + 0x40 * tile + 4 * word;
}

// Tile debug words.
inline constexpr std::uint32_t DEBUG_STATE = 0;
inline constexpr std::uint32_t DEBUG_STOP = 1;
inline constexpr std::uint32_t DEBUG_TDI_INSTRUCTION = 3;
inline constexpr std::uint32_t DEBUG_TDI_SELECTOR = 4;
inline constexpr std::uint32_t DEBUG_RELEASE = 6;
inline constexpr std::uint32_t DEBUG_TDI_DATA = 7;
inline constexpr std::uint32_t DEBUG_TDI_STATUS = 8;
inline constexpr std::uint32_t DEBUG_TDI_COMMAND = 9;
inline constexpr std::uint32_t TDI_BUSY = 0x8;
inline constexpr std::uint32_t TDI_COMMAND_EXECUTE = 6;
// TDI error codes (status bits 0-2).
inline constexpr std::uint32_t TDI_ERROR_EXCEPTION = 1;    // the instruction raised an exception
inline constexpr std::uint32_t TDI_ERROR_NOT_STOPPED = 2;  // the selected context is not stopped
inline constexpr std::uint32_t TDI_ERROR_BAD_REQUEST = 3;  // no execute command, or no such context

// Where the secondary loader puts frame n of a tile: 0x4C010 + 992 n.
inline constexpr std::uint32_t SECONDARY_LOADER_ADDRESS = 0x4C010;
inline constexpr std::uint32_t BOOTLOADER_ADDRESS = 0x4C000;

struct Options {
    // Physical tiles 0..tile_count-1 exist (1..1472).
    std::uint32_t tile_count = MAX_TILES;
    // The only path open accepts; any other gives ENOENT.
    std::string node_path = "/dev/vyx0";
    // now() and sleep_for() on a clock of the model's own: it starts at 0,
    // sleep_for advances it, and so does every host access.
    bool virtual_clock = false;
    std::chrono::nanoseconds virtual_time_per_access{1000};
    // Instructions each running context executes per host access.
    std::uint32_t instructions_per_access = 64;
    // Host accesses an autoloader run stays busy, and a TDI instruction.
    std::uint32_t autoloader_busy_accesses = 3;
    std::uint32_t tdi_busy_accesses = 2;
    // Host accesses between accepting a mark and bringing it back to 0.
    std::uint32_t mark_acknowledge_accesses = 2;
};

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
    bool autoloader_stuck_busy = false;
    // Every TDI instruction ends with this status word (instead of 0).
    std::optional<std::uint32_t> tdi_status;
    bool tdi_busy_forever = false;
    // (physical tile, context) pairs that ignore stop requests and show as running.
    std::set<std::pair<std::uint32_t, std::uint32_t>> unstoppable_contexts;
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

struct AttachedBuffer {
    std::uint64_t address;
    std::uint32_t size;
};

class DeviceModel final : public vyx_driver::NodeInterface {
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
    int ioctl(int fd, unsigned long request, unsigned long argument) override;
    std::uint32_t load32(const volatile std::uint32_t* address) override;
    void store32(volatile std::uint32_t* address, std::uint32_t value) override;
    Clock::time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // For tests: knobs, findings and a look inside without advancing time.
    Faults& faults() { return faults_; }
    const Options& options() const { return options_; }
    // Every protocol violation seen, oldest first, each naming what was
    // expected and what was found.
    const std::vector<std::string>& violations() const { return violations_; }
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
    TransportPhase transport_phase() const { return phase_; }
    std::uint32_t raised_marks() const { return raised_marks_; }
    std::uint32_t acknowledged_marks() const { return acknowledged_marks_; }
    std::uint32_t accepted_batches() const { return accepted_batches_; }
    std::optional<AttachedBuffer> attached_buffer(std::uint32_t index) const;
    std::uint64_t host_accesses() const { return host_accesses_; }
    std::uint32_t icu_resets() const { return icu_resets_; }
    bool monitoring() const { return monitoring_; }
    // Host memory held for tile memory.
    std::size_t tile_memory_bytes() const { return pool_.bytes_in_use(); }

private:
    explicit DeviceModel(const Options& options);

    struct Tile;
    enum class AutoloaderStep { Idle, Streaming, Described, FirstRun, Redescribed, Failed };

    void violation(std::string text);
    std::optional<std::uint32_t> window_offset(const volatile std::uint32_t* address);
    bool debug_word(std::uint32_t offset, std::uint32_t& tile, std::uint32_t& word) const;
    void make_runnable(std::uint32_t tile);
    void step();
    void reset_device();
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    std::optional<std::uint32_t> stuck_value(std::uint32_t offset) const;

    int ioctl_request(unsigned long request, unsigned long argument);
    int icu_mailbox(unsigned long argument);
    int attach_host_buffer(unsigned long argument);

    void autoloader_control(std::uint32_t value);
    void autoloader_descriptor(std::uint32_t value);
    void autoloader_data(std::uint32_t value);
    void autoloader_install(std::uint32_t tiles);

    void host_sync_mark_written(std::uint32_t value);
    std::optional<std::string> transport_blocker() const;
    bool accept_batch(std::uint32_t mark, const std::uint8_t* buffer, std::size_t size);
    void autoloader_failed(std::string text);
    bool autoloader_busy() const;
    void execute_sentinel();
    void check_initial_sync();
    void schedule_acknowledge(std::uint32_t mark);

    std::uint32_t read_debug(std::uint32_t tile, std::uint32_t word);
    void write_debug(std::uint32_t tile, std::uint32_t word, std::uint32_t value);
    void apply_stop_requests(std::uint32_t tile);
    void tdi_execute(std::uint32_t tile, std::uint32_t instruction);
    void run_tiles();
    bool unstoppable(std::uint32_t tile, std::uint32_t context) const;

    Options options_;
    Faults faults_;
    std::vector<std::string> violations_;

    // Node state, kept by the "kernel driver" across device resets.
    bool open_ = false;
    bool attached_ = false;
    bool monitoring_ = true;
    std::size_t window_mappings_ = 0;
    std::map<std::uint32_t, AttachedBuffer> attachments_;

    std::unique_ptr<std::uint32_t[]> window_;
    ChunkPool pool_;
    std::vector<Tile> tiles_;
    std::vector<std::uint32_t> running_;  // tiles with a running context 0

    std::uint64_t host_accesses_ = 0;
    Clock::time_point virtual_now_{};
    std::uint32_t icu_resets_ = 0;

    // Autoloader.
    AutoloaderStep autoloader_ = AutoloaderStep::Idle;
    std::vector<std::uint32_t> autoloader_words_;
    std::uint64_t autoloader_ready_at_ = 0;  // host access count at which the running step is done
    std::vector<std::uint8_t> bootloader_;
    bool bootloader_valid_ = false;

    // Secondary-loader protocol.
    TransportPhase phase_ = TransportPhase::Idle;
    std::uint32_t raised_marks_ = 0;
    std::uint32_t acknowledged_marks_ = 0;
    std::uint32_t observed_acknowledgements_ = 0;  // acknowledgements the host has read back
    std::uint32_t accepted_batches_ = 0;
    bool mark_pending_ = false;          // raised and not yet acknowledged
    bool initial_sync_pending_ = false;  // final mark raised, tiles not all there yet
    std::uint32_t initial_sync_mark_ = 0;
    bool acknowledge_scheduled_ = false;
    std::uint32_t acknowledge_in_ = 0;   // accesses left before the pending mark clears
};

// The device named by VYX_DEVICE: unset is the real node, "sim" a model
// with `options`; any other value is an error naming it. The model is never
// picked without being asked for.
class NodeSelection {
public:
    vyx_driver::NodeInterface& node() const { return model_ ? *model_ : *node_; }
    // The model when one was selected, else nullptr.
    DeviceModel* model() const { return model_.get(); }

private:
    friend std::expected<NodeSelection, ModelError> select_node(const char*, const Options&);
    vyx_driver::NodeInterface* node_ = nullptr;
    std::unique_ptr<DeviceModel> model_;
};

// `device` is the VYX_DEVICE value, nullptr when unset.
std::expected<NodeSelection, ModelError> select_node(const char* device, const Options& options = {});
std::expected<NodeSelection, ModelError> select_node_from_env(const Options& options = {});

}  // namespace device_model
