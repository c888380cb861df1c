// The device model as parts on a bus, in the manner of a simulator's devices:
// the node and request layer, the register file with the autoloader, the
// secondary loader and the tile debug words mapped on it, and the tiles. The
// node is the only way in; every host access advances each part by one step,
// in a fixed order, so a run replays identically.
#include "vyx_device_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <thread>

#include <fmt/format.h>

#include "autoloader.hpp"
#include "context.hpp"
#include "kernel_node.hpp"
#include "register_file.hpp"
#include "secondary_loader.hpp"
#include "tile_debug.hpp"
#include "tiles.hpp"
#include "vyx_device_model/worker_pool.hpp"
#include "vyx_support/log.hpp"

namespace device_model {

void ModelContext::violation(std::string text) {
    VYX_LOG(vyx_support::log::Level::Warn, "device_model", "protocol violation", {"reason", text});
    violations.push_back(std::move(text));
}

struct DeviceModel::Parts {
    explicit Parts(const Options& options)
        : context(options),
          tiles(context),
          registers(context),
          autoloader(context, registers, tiles),
          debug(context, tiles),
          node(context, registers, [this] { reset(); }),
          loader(context, registers, tiles, autoloader, node.attachments()) {
        registers.map(Autoloader::begin(), Autoloader::end(), autoloader);
        registers.map(SecondaryLoader::begin(), SecondaryLoader::end(), loader);
        registers.map(debug.begin(), debug.end(), debug);
        registers.set_observed_acknowledgements(loader.observed_acknowledgements());
        reset();
    }

    // Power-on: every part but the node, which the kernel driver keeps.
    void reset() {
        for (Clocked* part : clocked()) {
            part->reset();
        }
    }

    // One host access of device time.
    void step() {
        ++context.host_accesses;
        context.device_instructions += context.options.instructions_per_access;
        for (Clocked* part : clocked()) {
            part->advance();
        }
    }

    std::vector<std::string> ledger() const {
        std::vector<std::string> entries;
        if (node.is_open()) {
            entries.emplace_back("the node is open");
        }
        if (node.window_mappings() != 0) {
            entries.push_back(fmt::format("{} configuration window mapping(s)", node.window_mappings()));
        }
        for (const auto& [index, buffer] : node.attachments()) {
            entries.push_back(fmt::format("host buffer index {} attached", index));
        }
        for (std::size_t i = 0; i < vyx_hw::xb::INSTANCES; ++i) {
            if (registers.peek(vyx_hw::xb::address(i)) == vyx_hw::xb::PARKED) {
                entries.push_back(fmt::format("exchange buffer {} parked", i));
            }
        }
        if (const std::uint32_t mark = registers.peek(vyx_hw::HSP_HOST_SYNC_MARK) & vyx_hw::HSP_MARK_MASK; mark != 0) {
            entries.push_back(fmt::format("host sync mark {} raised", mark));
        }
        return entries;
    }

    // In the order device time reaches them: tiles run before the loader
    // looks at their synchronization.
    std::array<Clocked*, 5> clocked() { return {&registers, &tiles, &autoloader, &loader, &debug}; }

    ModelContext context;
    Tiles tiles;
    RegisterFile registers;
    Autoloader autoloader;
    TileDebug debug;
    KernelNode node;
    SecondaryLoader loader;
    std::vector<std::string> ledger_at_close;
};

std::expected<std::unique_ptr<DeviceModel>, ModelError> DeviceModel::create(const Options& options) {
    if (options.tile_count == 0 || options.tile_count > MAX_MODEL_TILES) {
        return std::unexpected(ModelError(fmt::format("device model tile count {} is outside 1..{}", options.tile_count, MAX_MODEL_TILES)));
    }
    if (options.instructions_per_access == 0 || options.instructions_per_second == 0 ||
        options.instructions_per_second > 1'000'000'000'000u) {
        return std::unexpected(ModelError("device model rates must be at least 1 instruction per access and 1 to 1e12 per second"));
    }
    if (options.threads > MAX_MODEL_THREADS) {
        return std::unexpected(ModelError(fmt::format("device model thread count {} is outside 1..{}", options.threads, MAX_MODEL_THREADS)));
    }
    Options resolved = options;
    if (resolved.workers != nullptr) {
        resolved.threads = resolved.workers->threads();
    } else if (resolved.threads == 0) {
        resolved.threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return std::unique_ptr<DeviceModel>(new DeviceModel(resolved));
}

DeviceModel::DeviceModel(const Options& options) : parts_(std::make_unique<Parts>(options)) {}

DeviceModel::~DeviceModel() = default;

// ---- The node ---------------------------------------------------------------------

int DeviceModel::open(const char* path, int flags) { return parts_->node.open(path, flags); }

int DeviceModel::close(int fd) {
    // Taken before the close, which drops the attachments as the kernel does.
    std::vector<std::string> entries = parts_->ledger();
    std::erase(entries, "the node is open");
    const int closed = parts_->node.close(fd);
    if (closed == 0) {
        parts_->ledger_at_close = std::move(entries);
    }
    return closed;
}

void* DeviceModel::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    return parts_->node.map(length, prot, flags, fd, offset);
}

int DeviceModel::unmap(void* address, std::size_t length) { return parts_->node.unmap(address, length); }

// Host memory is the process's own, as with the real node: advice on it goes
// to the system.
int DeviceModel::advise(void* address, std::size_t length, int advice) { return ::madvise(address, length, advice); }

int DeviceModel::ioctl(int fd, unsigned long request, unsigned long argument) {
    parts_->step();
    return parts_->node.ioctl(fd, request, argument);
}

std::uint32_t DeviceModel::load32(const volatile std::uint32_t* address) {
    parts_->step();
    const std::optional<std::uint32_t> offset = parts_->node.window_offset(address);
    // A read nothing answers returns all ones, as a bus read of nothing does.
    return offset ? parts_->registers.load(*offset) : 0xFFFFFFFF;
}

void DeviceModel::store32(volatile std::uint32_t* address, std::uint32_t value) {
    parts_->step();
    if (const std::optional<std::uint32_t> offset = parts_->node.window_offset(address)) {
        parts_->registers.store(*offset, value);
    }
}

vyx_hw::NodeInterface::Clock::time_point DeviceModel::now() {
    if (parts_->context.options.clock == ModelClock::Wall) {
        return Clock::now();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(device_time()));
}

// On device time a sleep is time the device works through: the running tiles
// execute what that time holds (when next looked at), nothing else moves.
void DeviceModel::sleep_for(std::chrono::nanoseconds duration) {
    if (parts_->context.options.clock == ModelClock::Wall) {
        std::this_thread::sleep_for(duration);
        return;
    }
    const std::uint64_t instructions = parts_->context.instructions_in(duration);
    parts_->context.device_instructions += instructions;
    parts_->tiles.pass(instructions);
}

bool DeviceModel::keeps_device_time() const { return parts_->context.options.clock == ModelClock::Device; }

std::chrono::nanoseconds DeviceModel::device_time() const {
    return parts_->context.duration_of(parts_->context.device_instructions);
}

// ---- Tests: knobs, findings and a look inside without advancing time -------------------

Faults& DeviceModel::faults() {
    // Knobs act from the next access on: what ran before runs under the old ones.
    parts_->tiles.catch_up_all();
    return parts_->context.faults;
}

const Options& DeviceModel::options() const { return parts_->context.options; }

const std::vector<std::string>& DeviceModel::violations() const { return parts_->context.violations; }

std::uint32_t DeviceModel::peek_register(std::uint32_t offset) const {
    return parts_->registers.peek(std::min<std::uint32_t>(offset, vyx_hw::CONFIG_LAST_REGISTER));
}

void DeviceModel::poke_register(std::uint32_t offset, std::uint32_t value) {
    parts_->registers.poke(std::min<std::uint32_t>(offset, vyx_hw::CONFIG_LAST_REGISTER), value);
}

const Context& DeviceModel::context(std::uint32_t tile, std::uint32_t context) const {
    return parts_->tiles.at(tile).contexts.at(context);
}

const TileMemory& DeviceModel::tile_memory(std::uint32_t tile) const { return parts_->tiles.at(tile).memory; }

bool DeviceModel::write_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return tile < parts_->tiles.count() && parts_->tiles[tile].memory.write(address, bytes);
}

void DeviceModel::start_tile(std::uint32_t tile, std::uint32_t pc) { parts_->tiles.start(tile, pc); }

void DeviceModel::advance(std::uint64_t accesses) {
    for (std::uint64_t i = 0; i < accesses; ++i) {
        parts_->step();
    }
}

bool DeviceModel::bootloader_installed(std::uint32_t tile) const {
    return tile < parts_->tiles.count() && parts_->tiles[tile].bootloader;
}

bool DeviceModel::tile_loaded(std::uint32_t tile) const {
    return tile < parts_->tiles.count() && parts_->tiles[tile].loaded;
}

TransportPhase DeviceModel::transport_phase() const { return parts_->loader.phase(); }

std::uint32_t DeviceModel::raised_marks() const { return parts_->loader.raised_marks(); }

std::uint32_t DeviceModel::acknowledged_marks() const { return parts_->loader.acknowledged_marks(); }

std::uint32_t DeviceModel::accepted_batches() const { return parts_->loader.accepted_batches(); }

std::optional<AttachedBuffer> DeviceModel::attached_buffer(std::uint32_t index) const {
    const auto& attachments = parts_->node.attachments();
    auto it = attachments.find(index);
    return it == attachments.end() ? std::nullopt : std::optional<AttachedBuffer>(it->second);
}

std::uint64_t DeviceModel::host_accesses() const { return parts_->context.host_accesses; }

std::uint32_t DeviceModel::icu_resets() const { return parts_->node.icu_resets(); }

bool DeviceModel::monitoring() const { return parts_->node.monitoring(); }

std::size_t DeviceModel::tile_memory_bytes() const { return parts_->tiles.memory_bytes(); }

std::vector<std::string> DeviceModel::ledger() const { return parts_->ledger(); }

const std::vector<std::string>& DeviceModel::ledger_at_close() const { return parts_->ledger_at_close; }

}  // namespace device_model
