// Numbers written by people: configuration text, fault lists, command lines.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vyx_support {

// A u32 in decimal or, after "0x" or "0X", in hexadecimal; the whole text must
// be the number (no sign, no blanks, no suffix) and fit 32 bits.
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vyx_support
