// Lossy UTF-8 decoding by maximal subparts: a lead byte and the continuation
// bytes that may still follow it form one unit; a unit that breaks off is
// replaced by a single U+FFFD and decoding resumes at the breaking byte.
#include "utf8.hpp"

#include <cstdint>

namespace vyx_driver::detail {

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t second_low = 0x80;
        std::uint8_t second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // No overlong forms and no surrogates.
            second_low = lead == 0xE0 ? 0xA0 : 0x80;
            second_high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // No overlong forms and nothing beyond U+10FFFF.
            second_low = lead == 0xF0 ? 0x90 : 0x80;
            second_high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto byte = static_cast<std::uint8_t>(bytes[i + taken]);
            const std::uint8_t low = taken == 1 ? second_low : 0x80;
            const std::uint8_t high = taken == 1 ? second_high : 0xBF;
            if (byte < low || byte > high) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(REPLACEMENT);
        }
        i += taken;
    }
    return out;
}

}  // namespace vyx_driver::detail
