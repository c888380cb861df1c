// The loading protocols as the device answers them: the hardware autoloader
// that installs the secondary loader on every tile, and the secondary loader's
// side of the transport (batches of frames, the execute sentinel, the initial
// synchronization), each handshake a raised host sync mark that the device
// brings back to 0.
//
// The secondary loader is emulated natively, and only on tiles where the
// autoloader installed a valid bootloader: a corrupted installation is caught,
// as on hardware, by the loads going unanswered.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "model_internal.hpp"
#include "tile_isa.hpp"
#include "vyx_support/bytes.hpp"

namespace device_model {
namespace {

constexpr std::uint32_t AUTOLOADER_FIRST_DESCRIPTOR = 0x2000000;
constexpr std::uint32_t AUTOLOADER_SECOND_DESCRIPTOR = 0x209C000;
constexpr std::uint32_t AUTOLOADER_FIRST_RUN = 0x100100;
constexpr std::uint32_t AUTOLOADER_MAX_WORDS = 1024;

constexpr std::size_t SLOT_TABLE_BYTES = 4096;
constexpr std::uint32_t SLOTS = 64;
constexpr std::size_t FRAME_BYTES = 1024;
constexpr std::size_t FRAME_HEADER_BYTES = 16;
constexpr std::size_t FRAME_PAYLOAD_BYTES = 992;
constexpr std::uint32_t MAX_FRAMES = 643;
constexpr std::uint32_t LAST_FRAME_FLAG = 0x08000000;

// The offset of the first byte that is not `value`, or `size`.
std::size_t first_byte_not(const std::uint8_t* data, std::size_t size, std::uint8_t value) {
    std::uint64_t pattern = 0;
    std::memset(&pattern, value, sizeof pattern);
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        std::uint64_t block[8];
        std::memcpy(block, data + i, sizeof block);
        std::uint64_t diff = 0;
        for (std::uint64_t word : block) {
            diff |= word ^ pattern;
        }
        if (diff != 0) {
            break;
        }
    }
    for (; i < size; ++i) {
        if (data[i] != value) {
            return i;
        }
    }
    return size;
}

// Indexes by the step's integer value, so the names must stay in the same order as the
// AutoloaderStep enumerators.
const char* step_name(int step) {
    static constexpr const char* names[] = {"idle", "streaming words", "described", "first run", "re-described", "failed"};
    return names[step];
}

}  // namespace

// ---- Autoloader ------------------------------------------------------------------

bool DeviceModel::autoloader_busy() const {
    // Busy for a fixed number of host accesses after each accepted run control, or for good under
    // the stuck-busy fault.
    return faults_.autoloader_stuck_busy || host_accesses_ < autoloader_ready_at_;
}

// The Failed step makes every later data, descriptor and control write (except a control of 0)
// return without a further violation, so only the first error is reported.
void DeviceModel::autoloader_failed(std::string text) {
    violation("autoloader: " + std::move(text));
    autoloader_ = AutoloaderStep::Failed;
}

// The register mirror is updated before any check, so the window reads back the written value even
// when the write is rejected. last_word keeps the low 6 bits of the index of the last streamed
// word: 256 words give 255 & 0x3F = 63.
void DeviceModel::autoloader_control(std::uint32_t value) {
    window_[REG_AUTOLOADER_CONTROL / 4] = value;
    const std::uint32_t words = static_cast<std::uint32_t>(autoloader_words_.size());
    const std::uint32_t last_word = (words - 1) & 0x3F;
    // Writing 0 always restarts streaming with an empty word list, even from Failed; a busy run
    // only adds a violation.
    if (value == 0) {
        if (autoloader_busy()) {
            violation("autoloader: control cleared while a run is busy");
        }
        autoloader_ = AutoloaderStep::Streaming;
        autoloader_words_.clear();
        return;
    }
    if (autoloader_busy()) {
        autoloader_failed(fmt::format("control {:#x} written while a run is busy", value));
        return;
    }
    switch (autoloader_) {
    case AutoloaderStep::Described:
        // The first run control must carry exactly the first-run bits with last_word; on success
        // the busy window starts.
        if (value != (AUTOLOADER_FIRST_RUN | last_word)) {
            autoloader_failed(fmt::format("first run control {:#x}, expected {:#x}", value, AUTOLOADER_FIRST_RUN | last_word));
            return;
        }
        autoloader_ = AutoloaderStep::FirstRun;
        autoloader_ready_at_ = host_accesses_ + options_.autoloader_busy_accesses;
        return;
    case AutoloaderStep::Redescribed: {
        // The bits from 9 up hold the tile count minus one, so 3 * 512 with the right low bits
        // installs on tiles 0 to 3. The +1 means at least one tile, and counts above the device's
        // tile count are rejected.
        const std::uint32_t tiles = (value >> 9) + 1;
        if ((value & 0x1FF) != (AUTOLOADER_BUSY | last_word) || tiles > options_.tile_count) {
            autoloader_failed(fmt::format(
                "second run control {:#x}, expected (tiles - 1) * 512 | {:#x} for 1 to {} tiles", value,
                AUTOLOADER_BUSY | last_word, options_.tile_count));
            return;
        }
        // Returns to Idle before installing, so a further data or descriptor write fails until
        // control is cleared to 0.
        autoloader_ = AutoloaderStep::Idle;
        autoloader_ready_at_ = host_accesses_ + options_.autoloader_busy_accesses;
        autoloader_install(tiles);
        return;
    }
    case AutoloaderStep::Failed: return;
    default:
        autoloader_failed(fmt::format("control {:#x} written while {}", value, step_name(static_cast<int>(autoloader_))));
        return;
    }
}

void DeviceModel::autoloader_descriptor(std::uint32_t value) {
    window_[REG_AUTOLOADER_DESCRIPTOR / 4] = value;
    const std::uint32_t words = static_cast<std::uint32_t>(autoloader_words_.size());
    // 256 words of 4 bytes make one KiB; the second descriptor carries this KiB count where the
    // first carries a byte count.
    const std::uint32_t kilobytes = words / 256;
    if (autoloader_ == AutoloaderStep::Failed) {
        return;
    }
    if (autoloader_busy()) {
        autoloader_failed(fmt::format("descriptor {:#x} written while a run is busy", value));
        return;
    }
    if (autoloader_ == AutoloaderStep::Streaming) {
        // The first descriptor needs a non-empty stream of whole KiB and the first-descriptor bits
        // with the byte count: 512 words require FIRST | 2048.
        if (words == 0 || words % 256 != 0 || value != (AUTOLOADER_FIRST_DESCRIPTOR | words * 4)) {
            autoloader_failed(fmt::format("first descriptor {:#x} after {} data words, expected {:#x} and whole KiB",
                                          value, words, AUTOLOADER_FIRST_DESCRIPTOR | words * 4));
            return;
        }
        autoloader_ = AutoloaderStep::Described;
        return;
    }
    if (autoloader_ == AutoloaderStep::FirstRun) {
        if (value != (AUTOLOADER_SECOND_DESCRIPTOR | kilobytes)) {
            autoloader_failed(fmt::format("second descriptor {:#x}, expected {:#x}", value,
                                          AUTOLOADER_SECOND_DESCRIPTOR | kilobytes));
            return;
        }
        autoloader_ = AutoloaderStep::Redescribed;
        return;
    }
    autoloader_failed(fmt::format("descriptor {:#x} written while {}", value, step_name(static_cast<int>(autoloader_))));
}

void DeviceModel::autoloader_data(std::uint32_t value) {
    window_[REG_AUTOLOADER_DATA / 4] = value;
    if (autoloader_ == AutoloaderStep::Failed) {
        return;
    }
    if (autoloader_ != AutoloaderStep::Streaming) {
        autoloader_failed(fmt::format("data word {:#x} written while {}", value, step_name(static_cast<int>(autoloader_))));
        return;
    }
    // 1024 words of 4 bytes is the 4096-byte limit; the word that would exceed it fails the
    // autoloader instead of being dropped.
    if (autoloader_words_.size() == AUTOLOADER_MAX_WORDS) {
        autoloader_failed("more than 4096 bytes streamed to the data port");
        return;
    }
    autoloader_words_.push_back(value);
}

void DeviceModel::autoloader_install(std::uint32_t tiles) {
    // Unpacks each word low byte first: 0x11223344 becomes 44 33 22 11.
    bootloader_.resize(autoloader_words_.size() * 4);
    for (std::size_t k = 0; k < autoloader_words_.size(); ++k) {
        const std::uint32_t word = autoloader_words_[k];
        for (std::size_t b = 0; b < 4; ++b) {
            bootloader_[4 * k + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    // An invalid loader is still written to the tiles and flagged; transport_blocker then refuses
    // every load, so no sync mark is answered.
    bootloader_valid_ = tile_isa::is_valid_bootloader(bootloader_);
    if (!bootloader_valid_) {
        violation("autoloader: the installed bytes are not a valid secondary bootloader; loads will not be answered");
    }
    for (std::uint32_t t = 0; t < tiles; ++t) {
        Tile& tile = tiles_[t];
        // Installation stops at the first tile whose memory cannot be written; tiles before it
        // keep their bootloader flag.
        if (!tile.memory.write(BOOTLOADER_ADDRESS, bootloader_)) {
            violation(fmt::format("autoloader: no host memory for tile {}", t));
            return;
        }
        tile.bootloader = true;
    }
}

// ---- Host sync marks and the secondary loader ---------------------------------------

void DeviceModel::schedule_acknowledge(std::uint32_t mark) {
    // Marks listed under the unacknowledged-marks fault are never answered, leaving the host to
    // time out.
    if (faults_.unacknowledged_marks.contains(mark)) {
        return;
    }
    acknowledge_scheduled_ = true;
    acknowledge_in_ = options_.mark_acknowledge_accesses;
}

void DeviceModel::host_sync_mark_written(std::uint32_t value) {
    // Only the low 16 bits decide between raising and withdrawing: a value whose low half is zero
    // clears every pending answer, including a scheduled acknowledgment.
    if ((value & 0xFFFF) == 0) {
        // The host withdrew the mark (or clears the register); nothing is pending any more.
        mark_pending_ = false;
        acknowledge_scheduled_ = false;
        initial_sync_pending_ = false;
        return;
    }
    // Marks are numbered from 0 in the order raised, counting withdrawals not at all; a second
    // raise before the first is answered is reported but still handled.
    const std::uint32_t mark = raised_marks_++;
    if (mark_pending_) {
        violation(fmt::format("host sync mark {} raised while mark {} is unacknowledged", mark, mark - 1));
    }
    mark_pending_ = true;
    acknowledge_scheduled_ = false;
    initial_sync_pending_ = false;
    switch (phase_) {
    case TransportPhase::Idle: {
        if (const std::optional<std::string> blocker = transport_blocker()) {
            violation(fmt::format("host sync mark {} (value {}) not answered: {}", mark, value, *blocker));
            return;
        }
        const AttachedBuffer& buffer = attachments_.at(0);
        const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.address);
        // A buffer opening with 0xFFFFFFFF is the execute sentinel and must hold 0xFF in every
        // byte; anything else is read as a batch of frames.
        if (vyx_support::load_le32(data) == 0xFFFFFFFF) {
            if (const std::size_t at = first_byte_not(data, buffer.size, 0xFF); at != buffer.size) {
                violation(fmt::format("host sync mark {}: execute sentinel buffer holds {:#04x} at offset {}", mark,
                                      data[at], at));
                return;
            }
            execute_sentinel();
        } else if (!accept_batch(mark, data, buffer.size)) {
            return;
        }
        // Reached only after an accepted batch or a sentinel, so a rejected batch leaves the mark
        // pending with no answer.
        schedule_acknowledge(mark);
        return;
    }
    case TransportPhase::Started:
        // In the Started phase the mark is kept and answered later by check_initial_sync, once the
        // started tiles reach the initial synchronization.
        initial_sync_pending_ = true;
        initial_sync_mark_ = mark;
        return;
    case TransportPhase::Synchronized:
        violation(fmt::format("host sync mark {} (value {}) raised after the initial synchronization; nothing answers it",
                              mark, value));
        return;
    }
}

std::optional<std::string> DeviceModel::transport_blocker() const {
    // Checks run in this order so the buffer is known to be large enough and still mapped before
    // anything reads it.
    if (!std::any_of(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.bootloader; })) {
        return "no tile runs the secondary loader";
    }
    if (!bootloader_valid_) {
        return "the installed secondary loader is not valid";
    }
    auto it = attachments_.find(0);
    if (it == attachments_.end()) {
        return "host buffer index 0 is not attached";
    }
    if (it->second.size < SLOT_TABLE_BYTES) {
        return fmt::format("host buffer 0 holds {} bytes, less than the {}-byte slot table", it->second.size,
                           SLOT_TABLE_BYTES);
    }
    if (!host_range_mapped(it->second.address, it->second.size)) {
        return "host buffer 0 is no longer mapped";
    }
    for (std::uint32_t i = 0; i < 16; ++i) {
        // Exchange buffers 0 to 7 must be primary operational and 8 to 15 parked.
        const std::uint32_t expected = i < 8 ? XB_PRIMARY_OPERATIONAL : XB_PARKED;
        const std::uint32_t actual = window_[xb_register(i) / 4];
        if (actual != expected) {
            return fmt::format("exchange buffer {} control (0x{:x}) holds {:#x}, expected {:#x}", i, xb_register(i),
                               actual, expected);
        }
    }
    if ((window_[REG_CCSR / 4] & CCSR_RESET_VALUE) != 0) {
        return fmt::format("CCSR {:#x} still has bit 1 or 10 set", window_[REG_CCSR / 4]);
    }
    if ((window_[REG_TRANSPORT_MODE / 4] & TRANSPORT_MODE_LOADING) == 0) {
        return fmt::format("register 0x3044 holds {:#x}, without the loading bit 0x800", window_[REG_TRANSPORT_MODE / 4]);
    }
    return std::nullopt;
}

bool DeviceModel::accept_batch(std::uint32_t mark, const std::uint8_t* data, std::size_t size) {
    struct Slot {
        std::size_t offset;
        std::uint32_t frames;
        std::uint32_t tile;
    };
    std::vector<Slot> slots;
    std::vector<bool> seen(tiles_.size(), false);
    auto reject = [&](std::string why) {
        violation(fmt::format("host sync mark {}: batch rejected: {}", mark, why));
        return false;
    };

    // Frames follow the 4096-byte slot table back to back: each used slot must start exactly where
    // the previous slot's frames end.
    std::size_t cursor = SLOT_TABLE_BYTES;
    for (std::uint32_t i = 0; i < SLOTS; ++i) {
        const std::size_t offset = vyx_support::load_le32(data + 8 * i);
        const std::uint32_t frames = vyx_support::load_le32(data + 8 * i + 4);
        // The first slot with offset and frame count both 0 ends the table, and every slot after
        // it must be zero as well.
        if (offset == 0 && frames == 0) {
            for (std::uint32_t j = i + 1; j < SLOTS; ++j) {
                if (vyx_support::load_le32(data + 8 * j) != 0 || vyx_support::load_le32(data + 8 * j + 4) != 0) {
                    return reject(fmt::format("slot {} is used after the empty slot {}", j, i));
                }
            }
            break;
        }
        if (offset != cursor) {
            return reject(fmt::format("slot {} frames at offset {}, expected {}", i, offset, cursor));
        }
        if (frames == 0 || frames > MAX_FRAMES) {
            return reject(fmt::format("slot {} has {} frames, expected 1 to {}", i, frames, MAX_FRAMES));
        }
        // Written as a subtraction: cursor never exceeds size here, since the buffer holds at
        // least the table and each accepted slot fits. With size 7168 and slot 0 taking 3 frames
        // from 4096, cursor reaches 7168 and any next slot fails.
        if (frames * FRAME_BYTES > size - cursor) {
            return reject(fmt::format("slot {} frames end at {}, beyond the {}-byte buffer", i,
                                      cursor + frames * FRAME_BYTES, size));
        }
        slots.push_back({offset, frames, 0});
        cursor += frames * FRAME_BYTES;
    }
    if (slots.empty()) {
        return reject("the slot table is empty");
    }
    // The 512 bytes of slot entries are followed by 3584 bytes that must all be zero.
    if (const std::size_t at = first_byte_not(data + 8 * SLOTS, SLOT_TABLE_BYTES - 8 * SLOTS, 0);
        at != SLOT_TABLE_BYTES - 8 * SLOTS) {
        return reject(fmt::format("slot table byte {} is not zero", 8 * SLOTS + at));
    }

    // Every frame of every slot is checked before any tile memory is written, so a rejected batch
    // writes nothing.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        for (std::uint32_t n = 0; n < slot.frames; ++n) {
            const std::uint8_t* frame = data + slot.offset + n * FRAME_BYTES;
            const std::uint32_t number = vyx_support::load_le32(frame);
            const std::uint32_t tile = vyx_support::load_le32(frame + 4);
            const std::uint32_t flags = vyx_support::load_le32(frame + 8);
            const std::uint32_t reserved = vyx_support::load_le32(frame + 12);
            // Only the final frame of a slot carries the last-frame flag; a one-frame slot has it
            // on frame 0.
            const std::uint32_t expected_flags = n + 1 == slot.frames ? LAST_FRAME_FLAG : 0;
            if (n == 0) {
                slot.tile = tile;
                if (tile >= tiles_.size()) {
                    return reject(fmt::format("slot {} names tile {}, beyond the {} tiles", i, tile, tiles_.size()));
                }
                if (!tiles_[tile].bootloader) {
                    return reject(fmt::format("slot {} names tile {}, which runs no secondary loader", i, tile));
                }
                // A tile may appear in one slot per batch; seen is rebuilt for each batch, so
                // later batches may load the same tile again.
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
            // Each 1024-byte frame is a 16-byte header, 992 payload bytes and a 16-byte trailer
            // that must be all 0xFF.
            const std::uint8_t* trailer = frame + FRAME_HEADER_BYTES + FRAME_PAYLOAD_BYTES;
            if (const std::size_t at = first_byte_not(trailer, FRAME_BYTES - FRAME_HEADER_BYTES - FRAME_PAYLOAD_BYTES, 0xFF);
                at != FRAME_BYTES - FRAME_HEADER_BYTES - FRAME_PAYLOAD_BYTES) {
                return reject(fmt::format("slot {} frame {} trailer byte {} is {:#04x}, expected 0xff", i, n, at, trailer[at]));
            }
        }
    }

    for (const Slot& slot : slots) {
        Tile& tile = tiles_[slot.tile];
        for (std::uint32_t n = 0; n < slot.frames; ++n) {
            const std::uint8_t* payload = data + slot.offset + n * FRAME_BYTES + FRAME_HEADER_BYTES;
            // Payloads are packed without headers or trailers: frame n lands at
            // SECONDARY_LOADER_ADDRESS + 992 * n.
            const auto address = static_cast<std::uint32_t>(SECONDARY_LOADER_ADDRESS + FRAME_PAYLOAD_BYTES * n);
            if (!tile.memory.write(address, {payload, FRAME_PAYLOAD_BYTES})) {
                violation(fmt::format("host sync mark {}: no host memory for tile {}", mark, slot.tile));
                return false;
            }
        }
        tile.loaded = true;
    }
    ++accepted_batches_;
    return true;
}

// Starts context 0 of every tile that received an image at the secondary loader address; the phase
// moves to Started even when no tile was loaded.
void DeviceModel::execute_sentinel() {
    bool any = false;
    for (std::uint32_t t = 0; t < tiles_.size(); ++t) {
        if (tiles_[t].loaded) {
            start_tile(t, SECONDARY_LOADER_ADDRESS);
            any = true;
        }
    }
    if (!any) {
        violation("execute sentinel before any tile image was delivered");
    }
    phase_ = TransportPhase::Started;
}

// Tiles never started do not hold up synchronization, and a started tile whose context 0 has
// stopped counts as done. When no tile was started, this completes at once.
void DeviceModel::check_initial_sync() {
    for (const Tile& tile : tiles_) {
        const Context& context = tile.contexts[0];
        if (tile.started && !context.passed_initial_sync && context.state != CONTEXT_STOPPED &&
            context.state != CONTEXT_STOPPED_BY_REQUEST) {
            return;
        }
    }
    initial_sync_pending_ = false;
    // After this phase any further raised mark is reported and never answered.
    phase_ = TransportPhase::Synchronized;
    schedule_acknowledge(initial_sync_mark_);
}

}  // namespace device_model
