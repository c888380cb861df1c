// Text that goes to a terminal or a text file: bytes from a device, a path
// or a saved report quoted so that they cannot steer the terminal, and the
// choice of colours for the terminal's map.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyx_diag {

// `bytes` as they may go to a terminal or a text file: control characters
// (C0, DEL, C1) as \xNN, the way ls and git quote names, and bytes that are
// not UTF-8 as U+FFFD. Printable text is unchanged. An error with its chain
// of causes keeps its own line breaks (Newlines::Keep).
enum class Newlines { Quote, Keep };
std::string terminal_safe(std::string_view bytes, Newlines newlines = Newlines::Quote);

enum class ColorMode { Auto, Always, Never };
std::optional<ColorMode> color_mode_from_name(std::string_view name);
// Auto: when `is_terminal` and NO_COLOR is unset or empty (`no_color`).
bool use_color(ColorMode mode, bool is_terminal, const char* no_color);

}  // namespace vyx_diag
