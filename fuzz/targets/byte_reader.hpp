// A small decoder that turns fuzz bytes into structured values. Every read
// succeeds: past the end of the input it yields zeros and empty runs, so a
// target can describe its whole structure without checking for exhaustion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vyx_fuzz {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool empty() const { return at_ >= bytes_.size(); }

    std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
    std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) | (static_cast<std::uint64_t>(u32()) << 32); }
    bool flag() { return (u8() & 1) != 0; }

    // A value in [0, bound]; bound itself is reachable.
    std::size_t up_to(std::size_t bound) { return bound == 0 ? 0 : u16() % (bound + 1); }

    // Up to `limit` bytes, the length taken from the input.
    std::span<const std::uint8_t> run(std::size_t limit) {
        const std::size_t wanted = up_to(limit);
        const std::size_t length = std::min(wanted, bytes_.size() - std::min(at_, bytes_.size()));
        const auto taken = bytes_.subspan(std::min(at_, bytes_.size()), length);
        at_ += length;
        return taken;
    }
    std::string text(std::size_t limit) {
        const auto bytes = run(limit);
        return std::string(bytes.begin(), bytes.end());
    }
    // Everything not read yet.
    std::span<const std::uint8_t> rest() {
        const auto taken = bytes_.subspan(std::min(at_, bytes_.size()));
        at_ = bytes_.size();
        return taken;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace vyx_fuzz
