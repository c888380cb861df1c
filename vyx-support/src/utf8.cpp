/*
 * Checks UTF-8 and repairs ill-formed input, both by stepping through the bytes with one decoder
 * that accepts only shortest forms of values up to U+10FFFF and no surrogates. Each maximal
 * ill-formed subpart becomes one replacement sequence. For example, E2 82 followed by 41 gives one
 * replacement and then 41.
 */
#include "vyx_support/utf8.hpp"

#include <cstdint>

namespace vyx_support {

namespace {

// The length of the well-formed sequence at `at`, or 0 with `taken` set to the
// bytes of its maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view bytes, std::size_t at, std::size_t& taken) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    taken = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    // Leads 80 to C1 and F5 to FF match no branch, so they keep length 0 and are refused as a
    // single byte.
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
        return 0;
    }
    // A sequence cut off by the end of the input stops here, and its bytes count as one ill-formed
    // subpart.
    while (taken < length && at + taken < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + taken]);
        // Only the second byte has a narrowed range. After E0, a second byte 9F breaks at taken 1,
        // so only the lead is consumed.
        const std::uint8_t low = taken == 1 ? second_low : 0x80;
        const std::uint8_t high = taken == 1 ? second_high : 0xBF;
        if (byte < low || byte > high) {
            break;
        }
        ++taken;
    }
    return taken == length ? length : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        if (sequence_at(bytes, i, taken) == 0) {
            return false;
        }
        i += taken;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 0;
        if (sequence_at(bytes, i, taken) != 0) {
            out.append(bytes.substr(i, taken));
        } else {
            out.append(REPLACEMENT);
        }
        // `taken` is at least 1 on every path, so the loop always advances.
        i += taken;
    }
    return out;
}

}  // namespace vyx_support
