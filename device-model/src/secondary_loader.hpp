// Host sync marks and the secondary loader's side of the transport: a raised
// mark (vyx_hw::HSP_HOST_SYNC_MARK) hands over a batch of frames, the execute
// sentinel or the initial synchronization, and the device acknowledges it by
// bringing the register back to 0 once the link has carried what it handed
// over and the mark's latency has passed, in device time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "autoloader.hpp"
#include "context.hpp"
#include "register_file.hpp"
#include "tiles.hpp"

namespace device_model {

class SecondaryLoader final : public RegisterBlock {
public:
    SecondaryLoader(ModelContext& context, RegisterFile& registers, Tiles& tiles, const Autoloader& autoloader,
                    const std::map<std::uint32_t, AttachedBuffer>& attachments);

    // The register it answers: the host sync mark.
    static constexpr std::uint32_t begin() { return vyx_hw::HSP_HOST_SYNC_MARK; }
    static constexpr std::uint32_t end() { return vyx_hw::HSP_HOST_SYNC_MARK + 4; }

    TransportPhase phase() const { return phase_; }
    std::uint32_t raised_marks() const { return raised_marks_; }
    std::uint32_t acknowledged_marks() const { return acknowledged_marks_; }
    // Acknowledgements the host has read back.
    const std::uint32_t& observed_acknowledgements() const { return observed_acknowledgements_; }
    std::uint32_t accepted_batches() const { return accepted_batches_; }
    bool mark_pending() const { return mark_pending_; }

    std::uint32_t load(std::uint32_t offset) override;
    void store(std::uint32_t offset, std::uint32_t value) override;
    // Checks a pending initial synchronization and counts down a scheduled
    // acknowledgement.
    void advance() override;
    void reset() override;

private:
    void mark_written(std::uint32_t value);
    std::optional<std::string> blocker() const;
    // The bytes the device read for an accepted batch; nothing for a rejected one.
    std::optional<std::size_t> accept_batch(std::uint32_t mark, const std::uint8_t* buffer, std::size_t size);
    void execute_sentinel();
    void check_initial_sync();
    // Acknowledges `mark` once the link has carried `bytes` and the mark's latency passed.
    void schedule_acknowledge(std::uint32_t mark, std::uint64_t bytes);

    ModelContext& context_;
    RegisterFile& registers_;
    Tiles& tiles_;
    const Autoloader& autoloader_;
    const std::map<std::uint32_t, AttachedBuffer>& attachments_;

    TransportPhase phase_ = TransportPhase::Idle;
    std::uint32_t raised_marks_ = 0;
    std::uint32_t acknowledged_marks_ = 0;
    std::uint32_t observed_acknowledgements_ = 0;
    std::uint32_t accepted_batches_ = 0;
    bool mark_pending_ = false;          // raised and not yet acknowledged
    bool initial_sync_pending_ = false;  // final mark raised, tiles not all there yet
    std::uint32_t initial_sync_mark_ = 0;
    bool acknowledge_scheduled_ = false;
    std::uint64_t acknowledge_at_ = 0;  // device time (instructions) the pending mark clears at
};

}  // namespace device_model
