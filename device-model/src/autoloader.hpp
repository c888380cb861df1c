// The hardware autoloader: accepts exactly the installation sequence of the
// secondary bootloader (data words, a store run, a copy run), stays busy for
// a few accesses per run, and installs the words at vyx_hw::BOOTLOADER_ADDRESS of the first n
// tiles. Any other order is a violation and installs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context.hpp"
#include "register_file.hpp"
#include "tiles.hpp"

namespace device_model {

class Autoloader final : public RegisterBlock {
public:
    Autoloader(ModelContext& context, RegisterFile& registers, Tiles& tiles);

    // The registers it answers: control, descriptor and data port.
    static constexpr std::uint32_t begin() { return vyx_hw::AUTOLOADER_CONTROL; }
    static constexpr std::uint32_t end() { return vyx_hw::AUTOLOADER_DATA + 4; }

    // Whether the bytes installed by the last copy run are a valid bootloader.
    bool bootloader_valid() const { return bootloader_valid_; }

    std::uint32_t load(std::uint32_t offset) override;
    void store(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    enum class Step { Idle, Streaming, Described, FirstRun, Redescribed, Failed };

    bool busy() const;
    void failed(std::string text);
    void control(std::uint32_t value);
    void descriptor(std::uint32_t value);
    void data(std::uint32_t value);
    void install(std::uint32_t tiles);

    ModelContext& context_;
    RegisterFile& registers_;
    Tiles& tiles_;
    Step step_ = Step::Idle;
    std::vector<std::uint32_t> words_;
    std::uint64_t ready_at_ = 0;  // host access count at which the running step is done
    std::vector<std::uint8_t> bootloader_;
    bool bootloader_valid_ = false;
};

}  // namespace device_model
