// The autoloader part. Reads of the control show the busy bit while a run
// lasts; every write is checked against the one sequence the loader makes.
#include "autoloader.hpp"

#include <fmt/format.h>

#include "tile_isa.hpp"
#include "vyx_support/bytes.hpp"

namespace device_model {

namespace {

// The cap on streamed data words: data() fails once words_ holds this many, so words_ never grows
// past it.
constexpr std::size_t MAX_WORDS = vyx_hw::AUTOLOADER_MAX_BYTES / 4;
// A descriptor needs the streamed word count to be a whole multiple of this, and descriptor()
// counts granules as words divided by it.
constexpr std::uint32_t WORDS_PER_GRANULE = vyx_hw::AUTOLOADER_GRANULE / 4;

// Indexed by the underlying value of Step, so the names must follow the enum's order, from Idle to
// Failed.
const char* step_name(int step) {
    static constexpr const char* names[] = {"idle", "streaming words", "described", "first run", "re-described", "failed"};
    return names[step];
}

}  // namespace

Autoloader::Autoloader(ModelContext& context, RegisterFile& registers, Tiles& tiles)
    : context_(context), registers_(registers), tiles_(tiles) {}

// Back to Idle, from which only a control write of 0 lets data words be streamed again.
void Autoloader::reset() {
    step_ = Step::Idle;
    words_.clear();
    ready_at_ = 0;
    bootloader_.clear();
    bootloader_valid_ = false;
}

// The stored control bits, with the busy bit replaced by whether a run is still in progress.
std::uint32_t Autoloader::load(std::uint32_t offset) {
    if (offset == vyx_hw::AUTOLOADER_CONTROL) {
        return (registers_.peek(offset) & ~vyx_hw::AUTOLOADER_CONTROL_BUSY) | (busy() ? vyx_hw::AUTOLOADER_CONTROL_BUSY : 0);
    }
    return registers_.peek(offset);
}

void Autoloader::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case vyx_hw::AUTOLOADER_CONTROL: control(value); return;
    case vyx_hw::AUTOLOADER_DESCRIPTOR: descriptor(value); return;
    case vyx_hw::AUTOLOADER_DATA: data(value); return;
    default: registers_.poke(offset, value); return;
    }
}

// Busy until the host access count reaches ready_at_, or always while the stuck fault is set;
// after a reset ready_at_ is 0, so it is never busy from the count alone.
bool Autoloader::busy() const {
    return context_.faults.autoloader_stuck_busy || context_.host_accesses < ready_at_;
}

void Autoloader::failed(std::string text) {
    context_.violation("autoloader: " + std::move(text));
    step_ = Step::Failed;
}

// A control write of 0 restarts streaming from any step, Failed included, which makes it the only
// way out of a failure; any other value must be the exact next run of the sequence.
void Autoloader::control(std::uint32_t value) {
    registers_.poke(vyx_hw::AUTOLOADER_CONTROL, value);
    const std::uint32_t words = static_cast<std::uint32_t>(words_.size());
    const std::uint32_t last_word = vyx_hw::autoloader_last_word(words);
    if (value == 0) {
        if (busy()) {
            context_.violation("autoloader: control cleared while a run is busy");
        }
        step_ = Step::Streaming;
        words_.clear();
        return;
    }
    if (busy()) {
        failed(fmt::format("control {:#x} written while a run is busy", value));
        return;
    }
    switch (step_) {
    case Step::Described:
        if (value != vyx_hw::autoloader_store_control(last_word)) {
            failed(fmt::format("first run control {:#x}, expected {:#x}", value, vyx_hw::autoloader_store_control(last_word)));
            return;
        }
        step_ = Step::FirstRun;
        // The run stays busy for a fixed number of further host accesses, counted from this one.
        ready_at_ = context_.host_accesses + context_.options.autoloader_busy_accesses;
        return;
    case Step::Redescribed: {
        // The tile count is the field above the shift plus one, so a field of 2 means 3 tiles; the
        // value must equal the rebuilt copy control exactly, and the count must not exceed
        // tile_count.
        const std::uint32_t tiles = (value >> vyx_hw::AUTOLOADER_CONTROL_TILE_SHIFT) + 1;
        if (value != vyx_hw::autoloader_copy_control(tiles - 1, last_word) || tiles > context_.options.tile_count) {
            failed(fmt::format(
                "second run control {:#x}, expected (tiles - 1) * 512 | {:#x} for 1 to {} tiles", value,
                vyx_hw::AUTOLOADER_CONTROL_COPY | last_word, context_.options.tile_count));
            return;
        }
        // Set to Idle before installing, so any next sequence has to begin with a control write of
        // 0.
        step_ = Step::Idle;
        ready_at_ = context_.host_accesses + context_.options.autoloader_busy_accesses;
        install(tiles);
        return;
    }
    // Once failed, further nonzero control writes are dropped without recording another violation.
    case Step::Failed: return;
    default:
        failed(fmt::format("control {:#x} written while {}", value, step_name(static_cast<int>(step_))));
        return;
    }
}

void Autoloader::descriptor(std::uint32_t value) {
    registers_.poke(vyx_hw::AUTOLOADER_DESCRIPTOR, value);
    const std::uint32_t words = static_cast<std::uint32_t>(words_.size());
    // Computed before the step is checked, but used only for the copy descriptor that follows the
    // first run.
    const std::uint32_t kilobytes = words / WORDS_PER_GRANULE;
    if (step_ == Step::Failed) {
        return;
    }
    if (busy()) {
        failed(fmt::format("descriptor {:#x} written while a run is busy", value));
        return;
    }
    if (step_ == Step::Streaming) {
        // The store descriptor carries the byte count: for example, 512 streamed words must come
        // with the store flag ORed with 2048.
        if (words == 0 || words % WORDS_PER_GRANULE != 0 || value != (vyx_hw::AUTOLOADER_DESCRIPTOR_STORE | words * 4)) {
            failed(fmt::format("first descriptor {:#x} after {} data words, expected {:#x} and whole KiB",
                                          value, words, vyx_hw::AUTOLOADER_DESCRIPTOR_STORE | words * 4));
            return;
        }
        step_ = Step::Described;
        return;
    }
    if (step_ == Step::FirstRun) {
        if (value != vyx_hw::autoloader_copy_descriptor(kilobytes)) {
            failed(fmt::format("second descriptor {:#x}, expected {:#x}", value,
                                          vyx_hw::autoloader_copy_descriptor(kilobytes)));
            return;
        }
        step_ = Step::Redescribed;
        return;
    }
    failed(fmt::format("descriptor {:#x} written while {}", value, step_name(static_cast<int>(step_))));
}

void Autoloader::data(std::uint32_t value) {
    registers_.poke(vyx_hw::AUTOLOADER_DATA, value);
    if (step_ == Step::Failed) {
        return;
    }
    if (step_ != Step::Streaming) {
        failed(fmt::format("data word {:#x} written while {}", value, step_name(static_cast<int>(step_))));
        return;
    }
    // Checked before the push, so a word arriving at the cap fails the whole sequence instead of
    // being added.
    if (words_.size() == MAX_WORDS) {
        failed("more than 4096 bytes streamed to the data port");
        return;
    }
    words_.push_back(value);
}

// The words become little-endian bytes; bytes that fail the bootloader check are still written to
// the tiles, and only a violation is recorded.
void Autoloader::install(std::uint32_t tiles) {
    bootloader_.clear();
    for (const std::uint32_t word : words_) {
        vyx_support::append_le32(bootloader_, word);
    }
    bootloader_valid_ = tile_isa::is_valid_bootloader(bootloader_);
    if (!bootloader_valid_) {
        context_.violation("autoloader: the installed bytes are not a valid secondary bootloader; loads will not be answered");
    }
    // Stops at the first tile whose memory write fails, while earlier tiles keep both the bytes
    // and their bootloader flag.
    for (std::uint32_t t = 0; t < tiles; ++t) {
        TileState& tile = tiles_[t];
        if (!tile.memory.write(vyx_hw::BOOTLOADER_ADDRESS, bootloader_)) {
            context_.violation(fmt::format("autoloader: no host memory for tile {}", t));
            return;
        }
        tile.bootloader = true;
    }
}

}  // namespace device_model
