// The register file: the window's storage and the bus over it.
#include "register_file.hpp"

#include <algorithm>

namespace device_model {

namespace {

// The window's size in 32-bit words; offsets are byte offsets, so every access indexes storage
// with offset / 4.
constexpr std::uint32_t WINDOW_WORDS = vyx_hw::CONFIG_WINDOW_SIZE / 4;

}  // namespace

RegisterFile::RegisterFile(ModelContext& context)
    : context_(context), storage_(std::make_unique<std::uint32_t[]>(WINDOW_WORDS)) {}

// Mappings are searched in the order they were added, and the first range holding an offset wins;
// overlaps are not rejected.
void RegisterFile::map(std::uint32_t begin, std::uint32_t end, RegisterBlock& block) {
    mappings_.push_back({begin, end, &block});
}

void RegisterFile::reset() {
    std::fill_n(storage_.get(), WINDOW_WORDS, 0u);
    // After a reset every word reads 0 except CCSR, which starts with its exchange routing bits
    // set.
    storage_[vyx_hw::CCSR / 4] = vyx_hw::CCSR_EXCHANGE_ROUTING;
}

RegisterBlock* RegisterFile::owner(std::uint32_t offset) const {
    for (const Mapping& mapping : mappings_) {
        if (offset >= mapping.begin && offset < mapping.end) {
            return mapping.block;
        }
    }
    return nullptr;
}

std::optional<std::uint32_t> RegisterFile::stuck_value(std::uint32_t offset) const {
    // With no counter set the count is 0, so only stuck registers with a threshold of 0 hold; the
    // pointer is read on every call, so later loads follow the counter.
    const std::uint32_t observed = observed_acknowledgements_ != nullptr ? *observed_acknowledgements_ : 0;
    for (const Faults::StuckRegister& stuck : context_.faults.stuck_registers) {
        if (stuck.offset == offset && observed >= stuck.after_observed_acknowledgements) {
            return stuck.value;
        }
    }
    return std::nullopt;
}

std::uint32_t RegisterFile::load(std::uint32_t offset) {
    if (const std::optional<std::uint32_t> stuck = stuck_value(offset)) {
        return *stuck;
    }
    if (RegisterBlock* block = owner(offset)) {
        return block->load(offset);
    }
    return storage_[offset / 4];
}

// Stuck values do not affect stores: the write still reaches the owning part or storage, and only
// loads return the stuck word.
void RegisterFile::store(std::uint32_t offset, std::uint32_t value) {
    if (RegisterBlock* block = owner(offset)) {
        block->store(offset, value);
        return;
    }
    storage_[offset / 4] = value;
}

}  // namespace device_model
