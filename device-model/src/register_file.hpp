// The configuration window as the host maps it: plain storage for every
// register no part claims, and the bus that hands the claimed ranges to their
// parts. A stuck-register fault answers before any part does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "context.hpp"

namespace device_model {

class RegisterFile final : public Clocked {
public:
    explicit RegisterFile(ModelContext& context);

    // Gives [begin, end) of the window to `block`.
    void map(std::uint32_t begin, std::uint32_t end, RegisterBlock& block);
    // Stuck registers hold once the host has read back this many acknowledgements.
    void set_observed_acknowledgements(const std::uint32_t& count) { observed_acknowledgements_ = &count; }

    std::uint32_t* window() const { return storage_.get(); }

    // Host accesses, routed to the part that owns the register.
    std::uint32_t load(std::uint32_t offset);
    void store(std::uint32_t offset, std::uint32_t value);

    // The stored word, for the parts and for inspection: no part is asked.
    std::uint32_t peek(std::uint32_t offset) const { return storage_[offset / 4]; }
    void poke(std::uint32_t offset, std::uint32_t value) { storage_[offset / 4] = value; }

    void reset() override;

private:
    struct Mapping {
        std::uint32_t begin;
        std::uint32_t end;
        RegisterBlock* block;
    };

    RegisterBlock* owner(std::uint32_t offset) const;
    std::optional<std::uint32_t> stuck_value(std::uint32_t offset) const;

    ModelContext& context_;
    std::unique_ptr<std::uint32_t[]> storage_;
    std::vector<Mapping> mappings_;
    const std::uint32_t* observed_acknowledgements_ = nullptr;
};

}  // namespace device_model
