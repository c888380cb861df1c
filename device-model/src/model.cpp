// The device model behind the node seam: the kernel driver's requests, the
// register file and the tile debug interface. The loading protocols (the
// autoloader and the secondary loader) live in transport.cpp.
#include "vyx_device_model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "model_internal.hpp"
#include "vyx_device_model/interpreter.hpp"
#include "vyx_support/log.hpp"

namespace device_model {
namespace {

// The descriptor the model hands out; no real file has it open.
constexpr int MODEL_FD = 0x7A5C;
constexpr std::uint32_t WINDOW_WORDS = vyx_driver::CONFIG_WINDOW_SIZE / 4;
constexpr std::uint32_t HOST_BUFFER_INDICES = 16;
constexpr std::uint32_t ICU_RESET_REQUEST = 0x4078020E;

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

std::expected<std::unique_ptr<DeviceModel>, ModelError> DeviceModel::create(const Options& options) {
    if (options.tile_count == 0 || options.tile_count > MAX_TILES) {
        return std::unexpected(ModelError(fmt::format("device model tile count {} is outside 1..{}", options.tile_count, MAX_TILES)));
    }
    return std::unique_ptr<DeviceModel>(new DeviceModel(options));
}

DeviceModel::DeviceModel(const Options& options)
    : options_(options), window_(std::make_unique<std::uint32_t[]>(WINDOW_WORDS)) {
    tiles_.reserve(options_.tile_count);
    for (std::uint32_t t = 0; t < options_.tile_count; ++t) {
        tiles_.emplace_back(pool_);
    }
    reset_device();
    icu_resets_ = 0;
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::violation(std::string text) {
    VYX_LOG(vyx_support::log::Level::Warn, "device_model", "protocol violation", {"reason", text});
    violations_.push_back(std::move(text));
}

// ---- Node operations ---------------------------------------------------------

int DeviceModel::open(const char* path, int flags) {
    if (faults_.open_errno != 0) {
        return fail(faults_.open_errno);
    }
    if (path == nullptr) {
        return fail(EFAULT);
    }
    if (options_.node_path != path) {
        return fail(ENOENT);
    }
    if (open_) {
        return fail(EBUSY);
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        return fail(EACCES);
    }
    open_ = true;
    return MODEL_FD;
}

int DeviceModel::close(int fd) {
    if (!open_ || fd != MODEL_FD) {
        return fail(EBADF);
    }
    // As the kernel driver does on release: the node's attachments go with it.
    open_ = false;
    attached_ = false;
    attachments_.clear();
    return 0;
}

void* DeviceModel::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0) {
        // Host memory (transport buffers): the process's own, as with the real node.
        if (faults_.host_buffer_errno != 0) {
            errno = faults_.host_buffer_errno;
            return MAP_FAILED;
        }
        return ::mmap(nullptr, length, prot, flags, -1, offset);
    }
    if (faults_.map_errno != 0) {
        errno = faults_.map_errno;
        return MAP_FAILED;
    }
    if (!open_ || fd != MODEL_FD) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (length != vyx_driver::CONFIG_WINDOW_SIZE || offset != 0 || (flags & MAP_SHARED) == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if ((prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE)) {
        errno = EACCES;
        return MAP_FAILED;
    }
    ++window_mappings_;
    return window_.get();
}

int DeviceModel::unmap(void* address, std::size_t length) {
    if (address != window_.get()) {
        return ::munmap(address, length);
    }
    if (length != vyx_driver::CONFIG_WINDOW_SIZE || window_mappings_ == 0) {
        return fail(EINVAL);
    }
    --window_mappings_;
    return 0;
}

// The register offset of a window address, or nothing (recorded) when the
// access is not an aligned word of a mapped window.
std::optional<std::uint32_t> DeviceModel::window_offset(const volatile std::uint32_t* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(window_.get());
    if (at < base || at - base >= vyx_driver::CONFIG_WINDOW_SIZE || (at - base) % 4 != 0) {
        violation(fmt::format("register access at host address {:#x} is not a word of the configuration window", at));
        return std::nullopt;
    }
    if (window_mappings_ == 0) {
        violation(fmt::format("register access at offset {:#x} while the configuration window is not mapped", at - base));
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(at - base);
}

std::uint32_t DeviceModel::load32(const volatile std::uint32_t* address) {
    step();
    const std::optional<std::uint32_t> offset = window_offset(address);
    // A read nothing answers returns all ones, as a bus read of nothing does.
    return offset ? read_register(*offset) : 0xFFFFFFFF;
}

void DeviceModel::store32(volatile std::uint32_t* address, std::uint32_t value) {
    step();
    if (const std::optional<std::uint32_t> offset = window_offset(address)) {
        write_register(*offset, value);
    }
}

vyx_driver::NodeInterface::Clock::time_point DeviceModel::now() {
    return options_.virtual_clock ? virtual_now_ : Clock::now();
}

void DeviceModel::sleep_for(std::chrono::nanoseconds duration) {
    if (options_.virtual_clock) {
        virtual_now_ += std::max(duration, std::chrono::nanoseconds{0});
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// ---- Kernel-driver requests ---------------------------------------------------

int DeviceModel::ioctl(int fd, unsigned long request, unsigned long argument) {
    step();
    if (!open_ || fd != MODEL_FD) {
        return fail(EBADF);
    }
    if (auto it = faults_.ioctl_errno.find(request); it != faults_.ioctl_errno.end()) {
        return fail(it->second);
    }
    return ioctl_request(request, argument);
}

int DeviceModel::ioctl_request(unsigned long request, unsigned long argument) {
    using namespace vyx_driver;
    const bool known = request == IOCTL_ATTACH_VYX || request == IOCTL_SET_VYX_ID || request == IOCTL_STOP_MONITORING ||
                       request == IOCTL_START_MONITORING || request == IOCTL_ACCUMULATE_ERRORS ||
                       request == IOCTL_NOTIFY_RESET || request == IOCTL_SET_SECONDARY_VYX_ID ||
                       request == IOCTL_ICU_MAILBOX || request == IOCTL_ATTACH_HOST_BUFFER ||
                       request == IOCTL_DETACH_HOST_BUFFER;
    if (!known) {
        return fail(ENOTTY);
    }
    if (request != IOCTL_ATTACH_VYX && !attached_) {
        violation(fmt::format("ioctl {:#x} before the node was attached", request));
        return fail(EINVAL);
    }
    switch (request) {
    case IOCTL_ATTACH_VYX:
    case IOCTL_SET_VYX_ID:
    case IOCTL_STOP_MONITORING:
    case IOCTL_START_MONITORING:
    case IOCTL_ACCUMULATE_ERRORS:
    case IOCTL_NOTIFY_RESET:
        if (argument != 0) {
            violation(fmt::format("ioctl {:#x} takes the value 0, got {:#x}", request, argument));
            return fail(EINVAL);
        }
        if (request == IOCTL_ATTACH_VYX) {
            attached_ = true;
        } else if (request == IOCTL_STOP_MONITORING) {
            monitoring_ = false;
        } else if (request == IOCTL_START_MONITORING) {
            monitoring_ = true;
        }
        return 0;
    case IOCTL_SET_SECONDARY_VYX_ID: {
        if (argument == 0) {
            return fail(EFAULT);
        }
        std::uint32_t id = 0;
        std::memcpy(&id, reinterpret_cast<const void*>(argument), sizeof id);
        if (id != 0) {
            violation(fmt::format("secondary VYX ID {} requested; this device has only ID 0", id));
            return fail(EINVAL);
        }
        return 0;
    }
    case IOCTL_ICU_MAILBOX: return icu_mailbox(argument);
    case IOCTL_ATTACH_HOST_BUFFER: return attach_host_buffer(argument);
    case IOCTL_DETACH_HOST_BUFFER: {
        if (argument >= HOST_BUFFER_INDICES || attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) {
            violation(fmt::format("detach of host buffer index {}, which is not attached", argument));
            return fail(EINVAL);
        }
        return 0;
    }
    default: return fail(ENOTTY);
    }
}

int DeviceModel::icu_mailbox(unsigned long argument) {
    if (argument == 0) {
        return fail(EFAULT);
    }
    vyx_driver::MailboxArgument mailbox{};
    std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
    if (mailbox.sent == 0 || mailbox.received == 0) {
        return fail(EFAULT);
    }
    vyx_driver::MailboxMessage request{};
    std::memcpy(&request, reinterpret_cast<const void*>(mailbox.sent), sizeof request);
    if (request.words[0] != ICU_RESET_REQUEST) {
        violation(fmt::format("ICU request {:#x} is not one the ICU answers", request.words[0]));
        return fail(EIO);
    }
    if (monitoring_) {
        violation("ICU reset while the driver's monitoring is running");
    }
    reset_device();
    vyx_driver::MailboxMessage reply{};
    reply.words[0] = faults_.icu_reply.value_or(ICU_RESET_REQUEST);
    std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
    return 0;
}

int DeviceModel::attach_host_buffer(unsigned long argument) {
    if (argument == 0) {
        return fail(EFAULT);
    }
    vyx_driver::AttachBufferData data{};
    std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
    if (data.index >= HOST_BUFFER_INDICES || data.size == 0) {
        violation(fmt::format("attach of host buffer index {} with {} bytes", data.index, data.size));
        return fail(EINVAL);
    }
    if (attachments_.contains(data.index)) {
        violation(fmt::format("host buffer index {} attached twice", data.index));
        return fail(EBUSY);
    }
    // The kernel pins the pages: they must all be mapped in this process.
    if (data.address == 0 || !host_range_mapped(data.address, data.size)) {
        violation(fmt::format("host buffer index {} at {:#x} ({} bytes) is not mapped memory", data.index, data.address,
                              data.size));
        return fail(EFAULT);
    }
    attachments_[data.index] = AttachedBuffer{data.address, data.size};
    return 0;
}

bool host_range_mapped(std::uint64_t address, std::uint64_t size) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = address & ~(page - 1);
    if (size > UINT64_MAX - address) {
        return false;
    }
    const std::uint64_t end = address + size;
    std::vector<unsigned char> residency((end - first + page - 1) / page);
    return ::mincore(reinterpret_cast<void*>(first), end - first, residency.data()) == 0;
}

// ---- Registers ----------------------------------------------------------------

void DeviceModel::reset_device() {
    std::fill_n(window_.get(), WINDOW_WORDS, 0u);
    window_[REG_CCSR / 4] = CCSR_RESET_VALUE;
    for (Tile& tile : tiles_) {
        tile.memory.clear();
        tile.contexts = {};
        tile.debug = {};
        tile.tdi_ready_at = 0;
        tile.tdi_status = 0;
        tile.bootloader = false;
        tile.loaded = false;
        tile.started = false;
        tile.in_run_list = false;
    }
    running_.clear();
    autoloader_ = AutoloaderStep::Idle;
    autoloader_words_.clear();
    autoloader_ready_at_ = 0;
    bootloader_.clear();
    bootloader_valid_ = false;
    phase_ = TransportPhase::Idle;
    raised_marks_ = 0;
    acknowledged_marks_ = 0;
    observed_acknowledgements_ = 0;
    accepted_batches_ = 0;
    mark_pending_ = false;
    initial_sync_pending_ = false;
    acknowledge_scheduled_ = false;
    acknowledge_in_ = 0;
    ++icu_resets_;
}

std::optional<std::uint32_t> DeviceModel::stuck_value(std::uint32_t offset) const {
    for (const Faults::StuckRegister& stuck : faults_.stuck_registers) {
        if (stuck.offset == offset && observed_acknowledgements_ >= stuck.after_observed_acknowledgements) {
            return stuck.value;
        }
    }
    return std::nullopt;
}

bool DeviceModel::debug_word(std::uint32_t offset, std::uint32_t& tile, std::uint32_t& word) const {
    if (offset < REG_TILE_DEBUG || offset >= tile_debug_register(options_.tile_count, 0)) {
        return false;
    }
    tile = (offset - REG_TILE_DEBUG) / 0x40;
    word = (offset - REG_TILE_DEBUG) % 0x40 / 4;
    return true;
}

std::uint32_t DeviceModel::read_register(std::uint32_t offset) {
    if (const std::optional<std::uint32_t> stuck = stuck_value(offset)) {
        return *stuck;
    }
    if (offset == REG_HOST_SYNC_MARK) {
        observed_acknowledgements_ = acknowledged_marks_;
        return window_[offset / 4];
    }
    if (offset == REG_AUTOLOADER_CONTROL) {
        const bool busy = faults_.autoloader_stuck_busy || host_accesses_ < autoloader_ready_at_;
        return (window_[offset / 4] & ~AUTOLOADER_BUSY) | (busy ? AUTOLOADER_BUSY : 0);
    }
    std::uint32_t tile = 0;
    std::uint32_t word = 0;
    if (debug_word(offset, tile, word)) {
        return read_debug(tile, word);
    }
    return window_[offset / 4];
}

void DeviceModel::write_register(std::uint32_t offset, std::uint32_t value) {
    std::uint32_t tile = 0;
    std::uint32_t word = 0;
    if (debug_word(offset, tile, word)) {
        write_debug(tile, word, value);
        return;
    }
    switch (offset) {
    case REG_AUTOLOADER_CONTROL: autoloader_control(value); return;
    case REG_AUTOLOADER_DESCRIPTOR: autoloader_descriptor(value); return;
    case REG_AUTOLOADER_DATA: autoloader_data(value); return;
    case REG_HOST_SYNC_MARK:
        window_[offset / 4] = value;
        host_sync_mark_written(value);
        return;
    default: window_[offset / 4] = value; return;
    }
}

std::uint32_t DeviceModel::peek_register(std::uint32_t offset) const {
    return window_[std::min<std::size_t>(offset, vyx_driver::CONFIG_WINDOW_SIZE - 4) / 4];
}

void DeviceModel::poke_register(std::uint32_t offset, std::uint32_t value) {
    window_[std::min<std::size_t>(offset, vyx_driver::CONFIG_WINDOW_SIZE - 4) / 4] = value;
}

std::optional<AttachedBuffer> DeviceModel::attached_buffer(std::uint32_t index) const {
    auto it = attachments_.find(index);
    return it == attachments_.end() ? std::nullopt : std::optional<AttachedBuffer>(it->second);
}

// ---- Time -----------------------------------------------------------------------

void DeviceModel::step() {
    ++host_accesses_;
    if (options_.virtual_clock) {
        virtual_now_ += options_.virtual_time_per_access;
    }
    if (!running_.empty()) {
        run_tiles();
    }
    if (initial_sync_pending_) {
        check_initial_sync();
    }
    if (acknowledge_scheduled_) {
        if (acknowledge_in_ > 0) {
            --acknowledge_in_;
        }
        if (acknowledge_in_ == 0) {
            acknowledge_scheduled_ = false;
            mark_pending_ = false;
            window_[REG_HOST_SYNC_MARK / 4] = 0;
            ++acknowledged_marks_;
        }
    }
}

void DeviceModel::advance(std::uint64_t accesses) {
    for (std::uint64_t i = 0; i < accesses; ++i) {
        step();
    }
}

void DeviceModel::run_tiles() {
    std::erase_if(running_, [this](std::uint32_t t) {
        Tile& tile = tiles_[t];
        Context& context = tile.contexts[0];
        if (context.state == CONTEXT_RUNNING) {
            run_context(context, tile.memory, tile.debug[DEBUG_TDI_DATA], options_.instructions_per_access);
        }
        tile.in_run_list = context.state == CONTEXT_RUNNING;
        return !tile.in_run_list;
    });
}

void DeviceModel::make_runnable(std::uint32_t tile) {
    if (!tiles_[tile].in_run_list && tiles_[tile].contexts[0].state == CONTEXT_RUNNING) {
        tiles_[tile].in_run_list = true;
        running_.push_back(tile);
    }
}

void DeviceModel::start_tile(std::uint32_t tile, std::uint32_t pc) {
    if (tile >= tiles_.size()) {
        return;
    }
    Tile& t = tiles_[tile];
    Context& context = t.contexts[0];
    context = Context{};
    context.pc = pc;
    context.state = CONTEXT_RUNNING;
    t.started = true;
    apply_stop_requests(tile);
    make_runnable(tile);
}

// ---- Tile debug words -------------------------------------------------------------

bool DeviceModel::unstoppable(std::uint32_t tile, std::uint32_t context) const {
    return faults_.unstoppable_contexts.contains({tile, context});
}

std::uint32_t DeviceModel::read_debug(std::uint32_t tile, std::uint32_t word) {
    const Tile& t = tiles_[tile];
    switch (word) {
    case DEBUG_STATE: {
        std::uint32_t states = 0;
        for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
            const std::uint32_t state = unstoppable(tile, c) ? CONTEXT_RUNNING : t.contexts[c].state;
            states |= state << (2 * c);
        }
        return states;
    }
    case DEBUG_RELEASE: return 0;
    case DEBUG_TDI_STATUS: {
        if (faults_.tdi_busy_forever || host_accesses_ < t.tdi_ready_at) {
            return TDI_BUSY | (t.tdi_status & 0x7);
        }
        return t.tdi_status;
    }
    default: return t.debug[word];
    }
}

void DeviceModel::write_debug(std::uint32_t tile, std::uint32_t word, std::uint32_t value) {
    Tile& t = tiles_[tile];
    switch (word) {
    case DEBUG_STATE:
    case DEBUG_TDI_STATUS:
        violation(fmt::format("write of {:#x} to read-only debug word {} of tile {}", value, word, tile));
        return;
    case DEBUG_STOP:
        t.debug[word] = value;
        apply_stop_requests(tile);
        return;
    case DEBUG_RELEASE:
        for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
            Context& context = t.contexts[c];
            if ((value >> c & 1) != 0 && (t.debug[DEBUG_STOP] >> c & 1) == 0 &&
                context.state == CONTEXT_STOPPED_BY_REQUEST) {
                context.state = context.resume_state;
            }
        }
        make_runnable(tile);
        return;
    case DEBUG_TDI_INSTRUCTION:
        t.debug[word] = value;
        tdi_execute(tile, value);
        return;
    default: t.debug[word] = value; return;
    }
}

void DeviceModel::apply_stop_requests(std::uint32_t tile) {
    Tile& t = tiles_[tile];
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        Context& context = t.contexts[c];
        if ((t.debug[DEBUG_STOP] >> c & 1) != 0 && !unstoppable(tile, c) &&
            (context.state == CONTEXT_INACTIVE || context.state == CONTEXT_RUNNING)) {
            context.resume_state = context.state;
            context.state = CONTEXT_STOPPED_BY_REQUEST;
        }
    }
}

void DeviceModel::tdi_execute(std::uint32_t tile, std::uint32_t instruction) {
    Tile& t = tiles_[tile];
    const std::uint32_t selector = t.debug[DEBUG_TDI_SELECTOR];
    std::uint32_t status = 0;
    if (t.debug[DEBUG_TDI_COMMAND] != TDI_COMMAND_EXECUTE || selector >= TILE_CONTEXTS) {
        violation(fmt::format("TDI instruction {:#x} on tile {} with command {} and context {}", instruction, tile,
                              t.debug[DEBUG_TDI_COMMAND], selector));
        status = TDI_ERROR_BAD_REQUEST;
    } else if (Context& context = t.contexts[selector];
               unstoppable(tile, selector) ||
               (context.state != CONTEXT_STOPPED && context.state != CONTEXT_STOPPED_BY_REQUEST)) {
        violation(fmt::format("TDI instruction {:#x} on tile {} context {}, which is not stopped", instruction, tile,
                              selector));
        status = TDI_ERROR_NOT_STOPPED;
    } else if (execute_debug_instruction(context, t.memory, t.debug[DEBUG_TDI_DATA], instruction) != 0) {
        status = TDI_ERROR_EXCEPTION;
    }
    t.debug[DEBUG_TDI_COMMAND] = 0;
    t.tdi_status = faults_.tdi_status.value_or(status);
    t.tdi_ready_at = host_accesses_ + options_.tdi_busy_accesses;
}

// ---- Inspection ---------------------------------------------------------------------

const Context& DeviceModel::context(std::uint32_t tile, std::uint32_t context) const {
    return tiles_.at(tile).contexts.at(context);
}

const TileMemory& DeviceModel::tile_memory(std::uint32_t tile) const { return tiles_.at(tile).memory; }

bool DeviceModel::write_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return tile < tiles_.size() && tiles_[tile].memory.write(address, bytes);
}

bool DeviceModel::bootloader_installed(std::uint32_t tile) const { return tile < tiles_.size() && tiles_[tile].bootloader; }

bool DeviceModel::tile_loaded(std::uint32_t tile) const { return tile < tiles_.size() && tiles_[tile].loaded; }

}  // namespace device_model
