// The secondary loader part. The protocol is emulated natively, and only on
// tiles where the autoloader installed a valid bootloader: a corrupted
// installation is caught, as on hardware, by the loads going unanswered.
#include "secondary_loader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vyx_support/bytes.hpp"

namespace device_model {

namespace {

// The offset of the first byte that is not VALUE, or `size`. Whole blocks
// are compared with memcmp, which the C library does a vector at a time.
template <std::uint8_t VALUE>
std::size_t first_byte_not(const std::uint8_t* data, std::size_t size) {
    // A block of 4096 bytes of VALUE is built once for each instantiation. For example, with size
    // 10000 and one odd byte at 9000, two blocks match (i = 8192), the third cannot fit, and the
    // byte loop returns 9000.
    static constexpr std::array<std::uint8_t, 4096> filled = [] {
        std::array<std::uint8_t, 4096> block{};
        block.fill(VALUE);
        return block;
    }();
    std::size_t i = 0;
    // A block that differs stops the loop, so the byte loop below scans from that block's start
    // and finds the exact offset.
    while (i + filled.size() <= size && std::memcmp(data + i, filled.data(), filled.size()) == 0) {
        i += filled.size();
    }
    for (; i < size; ++i) {
        if (data[i] != VALUE) {
            return i;
        }
    }
    return size;
}

// True as soon as one tile satisfies `predicate`; false for zero tiles.
template <typename Predicate>
bool any_tile(const Tiles& tiles, Predicate predicate) {
    for (std::uint32_t t = 0; t < tiles.count(); ++t) {
        if (predicate(tiles[t])) {
            return true;
        }
    }
    return false;
}

}  // namespace

SecondaryLoader::SecondaryLoader(ModelContext& context, RegisterFile& registers, Tiles& tiles,
                                 const Autoloader& autoloader,
                                 const std::map<std::uint32_t, AttachedBuffer>& attachments)
    : context_(context), registers_(registers), tiles_(tiles), autoloader_(autoloader), attachments_(attachments) {}

// The phase returns to Idle and the faults drawn for a load are cleared, so the next execute
// sentinel draws them again.
void SecondaryLoader::reset() {
    phase_ = TransportPhase::Idle;
    context_.drawn = {};
    raised_marks_ = 0;
    acknowledged_marks_ = 0;
    observed_acknowledgements_ = 0;
    accepted_batches_ = 0;
    mark_pending_ = false;
    initial_sync_pending_ = false;
    acknowledge_scheduled_ = false;
    acknowledge_at_ = 0;
}

std::uint32_t SecondaryLoader::load(std::uint32_t offset) {
    // A host read of the mark register counts as seeing every acknowledgement made so far. This is
    // the count the register file compares against its stuck-register thresholds.
    observed_acknowledgements_ = acknowledged_marks_;
    return registers_.peek(offset);
}

void SecondaryLoader::store(std::uint32_t offset, std::uint32_t value) {
    // The value is stored before it is interpreted, so a mark that is never acknowledged stays
    // readable as written.
    registers_.poke(offset, value);
    mark_written(value);
}

void SecondaryLoader::advance() {
    // The initial sync is checked before the countdown, so an acknowledgement it schedules with no
    // delay can clear the register in the same step.
    if (initial_sync_pending_) {
        check_initial_sync();
    }
    if (acknowledge_scheduled_) {
        if (context_.device_instructions >= acknowledge_at_) {
            acknowledge_scheduled_ = false;
            mark_pending_ = false;
            // Bringing the register back to 0 is the acknowledgement the host waits for.
            registers_.poke(vyx_hw::HSP_HOST_SYNC_MARK, 0);
            ++acknowledged_marks_;
        }
    }
}


void SecondaryLoader::schedule_acknowledge(std::uint32_t mark, std::uint64_t bytes) {
    // A mark listed here is never scheduled, so the register keeps its value and the mark stays
    // pending.
    if (context_.faults.unacknowledged_marks.contains(mark)) {
        return;
    }
    const Faults& faults = context_.faults;
    // Reading `bytes` over the link, then the mark's own latency.
    const double rate = static_cast<double>(context_.options.link_bytes_per_second) * faults.link_bandwidth;
    // Transfer time is bytes × 1e9 / rate, rounded up to whole nanoseconds. For example, 4096
    // bytes at 1e9 bytes/s with a bandwidth factor of 0.5 gives 8192 ns, before the mark latency
    // and the fault delay are added.
    auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(bytes) * 1e9 / rate))) +
                 context_.options.mark_latency + faults.mark_delay;
    // The marks of this load are numbered from 0 since the reset.
    const std::uint64_t load = faults.first_load + context_.loads - (phase_ == TransportPhase::Idle ? 0 : 1);
    for (const LateMarks& late : faults.late_marks) {
        // Each late-mark entry is drawn separately from the seed, device, load, mark and entry, so
        // several entries can add their delays to the same mark.
        if (fault_draw(faults.seed, late.device, load, mark, late.entry) < late.probability) {
            delay += late.delay;
        }
    }
    acknowledge_scheduled_ = true;
    acknowledge_at_ = context_.device_instructions + context_.instructions_in(delay);
}

void SecondaryLoader::mark_written(std::uint32_t value) {
    if ((value & vyx_hw::HSP_MARK_MASK) == 0) {
        // The host withdrew the mark (or clears the register); nothing is pending any more.
        mark_pending_ = false;
        acknowledge_scheduled_ = false;
        initial_sync_pending_ = false;
        return;
    }
    // Marks are numbered from 0 in the order they are raised, counting every nonzero mask,
    // including ones that are rejected.
    const std::uint32_t mark = raised_marks_++;
    // Raising a mark while another is pending is reported but still processed; any acknowledgement
    // already scheduled for the earlier mark is cancelled below.
    if (mark_pending_) {
        context_.violation(fmt::format("host sync mark {} raised while mark {} is unacknowledged", mark, mark - 1));
    }
    mark_pending_ = true;
    acknowledge_scheduled_ = false;
    initial_sync_pending_ = false;
    switch (phase_) {
    case TransportPhase::Idle: {
        // When a check fails, no acknowledgement is scheduled, so the mark stays pending.
        if (const std::optional<std::string> why = blocker()) {
            context_.violation(fmt::format("host sync mark {} (value {}) not answered: {}", mark, value, *why));
            return;
        }
        const AttachedBuffer& buffer = attachments_.at(0);
        const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.address);
        // A first word equal to the sentinel makes the buffer an execute request instead of a
        // batch. Every byte of the buffer, the first word included, must then be 0xFF.
        if (vyx_support::load_le32(data) == vyx_hw::EXECUTE_SENTINEL_WORD) {
            if (const std::size_t at = first_byte_not<0xFF>(data, buffer.size); at != buffer.size) {
                context_.violation(fmt::format("host sync mark {}: execute sentinel buffer holds {:#04x} at offset {}", mark,
                                      data[at], at));
                return;
            }
            execute_sentinel();
            // The acknowledgement is timed as though the link carried the whole buffer.
            schedule_acknowledge(mark, buffer.size);
            return;
        }
        const std::optional<std::size_t> read = accept_batch(mark, data, buffer.size);
        if (!read) {
            return;
        }
        schedule_acknowledge(mark, *read);
        return;
    }
    // The final mark is answered only after `advance` sees every started tile reach its initial
    // sync.
    case TransportPhase::Started:
        initial_sync_pending_ = true;
        initial_sync_mark_ = mark;
        return;
    // Nothing acknowledges this mark, so it stays pending for good.
    case TransportPhase::Synchronized:
        context_.violation(fmt::format("host sync mark {} (value {}) raised after the initial synchronization; nothing answers it",
                              mark, value));
        return;
    }
}

std::optional<std::string> SecondaryLoader::blocker() const {
    // The checks run in a fixed order, and the first one that fails is the reason reported.
    if (!any_tile(tiles_, [](const TileState& t) { return t.bootloader; })) {
        return "no tile runs the secondary loader";
    }
    if (!autoloader_.bootloader_valid()) {
        return "the installed secondary loader is not valid";
    }
    auto it = attachments_.find(0);
    if (it == attachments_.end()) {
        return "host buffer index 0 is not attached";
    }
    if (it->second.size < vyx_hw::SLOT_TABLE_SIZE) {
        return fmt::format("host buffer 0 holds {} bytes, less than the {}-byte slot table", it->second.size,
                           vyx_hw::SLOT_TABLE_SIZE);
    }
    if (!host_range_mapped(it->second.address, it->second.size)) {
        return "host buffer 0 is no longer mapped";
    }
    // Instances below PRIMARY_INSTANCES must hold their operational control word; every other
    // instance must be parked.
    for (std::uint32_t i = 0; i < vyx_hw::xb::INSTANCES; ++i) {
        const std::uint32_t expected = i < vyx_hw::xb::PRIMARY_INSTANCES ? vyx_hw::xb::operational(i) : vyx_hw::xb::PARKED;
        const std::uint32_t actual = registers_.peek(vyx_hw::xb::address(i));
        if (actual != expected) {
            return fmt::format("exchange buffer {} control (0x{:x}) holds {:#x}, expected {:#x}", i, vyx_hw::xb::address(i),
                               actual, expected);
        }
    }
    if ((registers_.peek(vyx_hw::CCSR) & vyx_hw::CCSR_EXCHANGE_ROUTING) != 0) {
        return fmt::format("CCSR {:#x} still has bit 1 or 10 set", registers_.peek(vyx_hw::CCSR));
    }
    if ((registers_.peek(vyx_hw::TRANSPORT_MODE) & vyx_hw::TRANSPORT_MODE_LOADING) == 0) {
        return fmt::format("register 0x3044 holds {:#x}, without the loading bit 0x800", registers_.peek(vyx_hw::TRANSPORT_MODE));
    }
    return std::nullopt;
}

std::optional<std::size_t> SecondaryLoader::accept_batch(std::uint32_t mark, const std::uint8_t* data, std::size_t size) {
    struct Slot {
        std::size_t offset;
        std::uint32_t frames;
        std::uint32_t tile;
    };
    std::vector<Slot> slots;
    std::vector<bool> seen(tiles_.count(), false);
    auto reject = [&](std::string why) {
        context_.violation(fmt::format("host sync mark {}: batch rejected: {}", mark, why));
        return std::optional<std::size_t>();
    };

    // Slots must be contiguous and follow the slot table. For example, if slot 0 holds 3 frames at
    // SLOT_TABLE_SIZE, slot 1 must start at SLOT_TABLE_SIZE + 3 × FRAME_SIZE.
    std::size_t cursor = vyx_hw::SLOT_TABLE_SIZE;
    for (std::uint32_t i = 0; i < vyx_hw::TILES_PER_BATCH; ++i) {
        const std::size_t offset = vyx_support::load_le32(data + vyx_hw::SLOT_SIZE * i + vyx_hw::SLOT_OFFSET);
        const std::uint32_t frames = vyx_support::load_le32(data + vyx_hw::SLOT_SIZE * i + vyx_hw::SLOT_FRAMES);
        // The first slot whose offset and frame count are both zero ends the table. Every slot
        // after it must also be all zero.
        if (offset == 0 && frames == 0) {
            for (std::uint32_t j = i + 1; j < vyx_hw::TILES_PER_BATCH; ++j) {
                if (vyx_support::load_le32(data + vyx_hw::SLOT_SIZE * j + vyx_hw::SLOT_OFFSET) != 0 || vyx_support::load_le32(data + vyx_hw::SLOT_SIZE * j + vyx_hw::SLOT_FRAMES) != 0) {
                    return reject(fmt::format("slot {} is used after the empty slot {}", j, i));
                }
            }
            break;
        }
        if (offset != cursor) {
            return reject(fmt::format("slot {} frames at offset {}, expected {}", i, offset, cursor));
        }
        if (frames == 0 || frames > vyx_hw::MAX_FRAMES) {
            return reject(fmt::format("slot {} has {} frames, expected 1 to {}", i, frames, vyx_hw::MAX_FRAMES));
        }
        // Comparing against the space left avoids computing an end past `size`. The blocker has
        // already ensured that `size` is at least the slot table, so `size - cursor` cannot wrap.
        if (frames * vyx_hw::FRAME_SIZE > size - cursor) {
            return reject(fmt::format("slot {} frames end at {}, beyond the {}-byte buffer", i,
                                      cursor + frames * vyx_hw::FRAME_SIZE, size));
        }
        slots.push_back({offset, frames, 0});
        cursor += frames * vyx_hw::FRAME_SIZE;
    }
    if (slots.empty()) {
        return reject("the slot table is empty");
    }
    // The bytes after the slot entries, up to the end of the slot table, must all be zero.
    if (const std::size_t at = first_byte_not<0>(data + vyx_hw::SLOT_SIZE * vyx_hw::TILES_PER_BATCH, vyx_hw::SLOT_TABLE_SIZE - vyx_hw::SLOT_SIZE * vyx_hw::TILES_PER_BATCH);
        at != vyx_hw::SLOT_TABLE_SIZE - vyx_hw::SLOT_SIZE * vyx_hw::TILES_PER_BATCH) {
        return reject(fmt::format("slot table byte {} is not zero", vyx_hw::SLOT_SIZE * vyx_hw::TILES_PER_BATCH + at));
    }

    // Every frame is validated before any tile memory is written, so a rejected batch changes no
    // tile.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        for (std::uint32_t n = 0; n < slot.frames; ++n) {
            const std::uint8_t* frame = data + slot.offset + n * vyx_hw::FRAME_SIZE;
            const std::uint32_t number = vyx_support::load_le32(frame + vyx_hw::FRAME_NUMBER);
            const std::uint32_t tile = vyx_support::load_le32(frame + vyx_hw::FRAME_TILE);
            const std::uint32_t flags = vyx_support::load_le32(frame + vyx_hw::FRAME_FLAGS);
            const std::uint32_t reserved = vyx_support::load_le32(frame + vyx_hw::FRAME_RESERVED);
            // Only the last frame of a slot carries the last-frame flag; every other frame must
            // have flags 0.
            const std::uint32_t expected_flags = n + 1 == slot.frames ? vyx_hw::FRAME_FLAGS_LAST : 0;
            // Frame 0 names the slot's tile. Later frames must repeat it, and `seen` rejects a
            // tile named by two slots.
            if (n == 0) {
                slot.tile = tile;
                if (tile >= tiles_.count()) {
                    return reject(fmt::format("slot {} names tile {}, beyond the {} tiles", i, tile, tiles_.count()));
                }
                if (!tiles_[tile].bootloader) {
                    return reject(fmt::format("slot {} names tile {}, which runs no secondary loader", i, tile));
                }
                if (seen[tile]) {
                    return reject(fmt::format("tile {} appears twice", tile));
                }
                seen[tile] = true;
            }
            if (number != n) {
                return reject(fmt::format("slot {} frame {} is numbered {}", i, n, number));
            }
            if (tile != slot.tile) {
                return reject(fmt::format("slot {} frame {} names tile {}, expected {}", i, n, tile, slot.tile));
            }
            if (flags != expected_flags) {
                return reject(fmt::format("slot {} frame {} has flags {:#x}, expected {:#x}", i, n, flags, expected_flags));
            }
            if (reserved != 0) {
                return reject(fmt::format("slot {} frame {} has reserved word {:#x}", i, n, reserved));
            }
            const std::uint8_t* trailer = frame + vyx_hw::FRAME_TRAILER;
            if (const std::size_t at = first_byte_not<0xFF>(trailer, vyx_hw::FRAME_TRAILER_SIZE);
                at != vyx_hw::FRAME_TRAILER_SIZE) {
                return reject(fmt::format("slot {} frame {} trailer byte {} is {:#04x}, expected 0xff", i, n, at, trailer[at]));
            }
        }
    }

    // A memory write can fail after earlier slots have already been written. Those tiles then hold
    // their image but are not marked loaded.
    for (const Slot& slot : slots) {
        TileState& tile = tiles_[slot.tile];
        for (std::uint32_t n = 0; n < slot.frames; ++n) {
            const std::uint8_t* payload = data + slot.offset + n * vyx_hw::FRAME_SIZE + vyx_hw::FRAME_HEADER_SIZE;
            // Frame n's payload lands at the loader address plus n payload lengths, so the frames
            // of a slot rebuild a single contiguous image.
            const auto address = static_cast<std::uint32_t>(vyx_hw::SECONDARY_LOADER_ADDRESS + vyx_hw::FRAME_PAYLOAD * n);
            if (!tile.memory.write(address, {payload, vyx_hw::FRAME_PAYLOAD})) {
                context_.violation(fmt::format("host sync mark {}: no host memory for tile {}", mark, slot.tile));
                return std::nullopt;
            }
        }
        tile.loaded = true;
    }
    // The returned cursor is the end of the last slot's frames, so it equals the slot table plus
    // all frames.
    ++accepted_batches_;
    // What the device read: the slot table and the frames.
    return cursor;
}

void SecondaryLoader::execute_sentinel() {
    // A load: the chance faults are drawn for it, on top of the constant ones.
    context_.drawn = draw_faults(context_.faults, context_.faults.first_load + context_.loads++);
    bool any = false;
    // For each tile a batch loaded, the constant and drawn image faults are applied before context
    // 0 starts at the loader address, and the context faults after it starts.
    for (std::uint32_t t = 0; t < tiles_.count(); ++t) {
        if (tiles_[t].loaded) {
            image_loaded(context_.faults.tile_faults, t, tiles_[t].memory);
            image_loaded(context_.drawn.tile_faults, t, tiles_[t].memory);
            tiles_.start(t, vyx_hw::SECONDARY_LOADER_ADDRESS);
            context_started(context_.faults.tile_faults, t, tiles_[t].contexts[0]);
            context_started(context_.drawn.tile_faults, t, tiles_[t].contexts[0]);
            any = true;
        }
    }
    if (!any) {
        context_.violation("execute sentinel before any tile image was delivered");
    }
    // The phase moves to Started even when no tile was loaded, so the next mark is treated as the
    // initial synchronization.
    phase_ = TransportPhase::Started;
}

void SecondaryLoader::check_initial_sync() {
    for (std::uint32_t t = 0; t < tiles_.count(); ++t) {
        const TileState& tile = tiles_[t];
        const Context& context = tile.contexts[0];
        // Tiles that never started are ignored. A started tile blocks the sync until its context 0
        // has passed the initial sync or has stopped.
        if (tile.started && !context.passed_initial_sync && context.state != CONTEXT_STOPPED &&
            context.state != CONTEXT_STOPPED_BY_REQUEST) {
            return;
        }
    }
    initial_sync_pending_ = false;
    phase_ = TransportPhase::Synchronized;
    // No bytes are handed over, so this acknowledgement waits only for the mark latency and the
    // fault delays.
    schedule_acknowledge(initial_sync_mark_, 0);
}

}  // namespace device_model
