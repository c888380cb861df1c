// Quoting for terminals and the colour choice.
#include "vyx_diag/text.hpp"

#include <fmt/format.h>

#include "vyx_support/utf8.hpp"

namespace vyx_diag {

// Decodes the bytes lossily first, so every byte left is ASCII or part of a well-formed sequence.
// C0 controls and DEL then become four-character escapes: ESC (0x1b) turns into a backslash, x, 1
// and b. A newline passes through only under Newlines::Keep.
std::string terminal_safe(std::string_view bytes, Newlines newlines) {
    const std::string text = vyx_support::utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && newlines == Newlines::Keep) {
            out += text[i];
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080 to U+009F, the C1 controls (CSI among them).
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<ColorMode> color_mode_from_name(std::string_view name) {
    if (name == "auto") {
        return ColorMode::Auto;
    }
    if (name == "always") {
        return ColorMode::Always;
    }
    if (name == "never") {
        return ColorMode::Never;
    }
    return std::nullopt;
}

// Always and Never ignore both the terminal and no_color. Auto colours only a terminal whose
// no_color is null or empty, so an empty NO_COLOR still gives colour.
bool use_color(ColorMode mode, bool is_terminal, const char* no_color) {
    switch (mode) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    case ColorMode::Auto: break;
    }
    return is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace vyx_diag
