// The saved-report reader: whatever the bytes, reading ends in a report or
// an error, never a crash; a report that reads is drawn by every writer, and
// what they write stays well-formed: the human text and the terminal map
// hold no control character a terminal would act on, the SVG no character
// XML forbids, the JSON reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_support/utf8.hpp"

namespace {

[[noreturn]] void fail(std::string_view what) {
    fmt::print(stderr, "{}\n", what);
    std::abort();
}

// No C0 control but newline, no DEL, no C1 control, and UTF-8 throughout.
void check_terminal_text(const std::string& text, std::string_view writer) {
    if (!vyx_support::is_valid_utf8(text)) {
        fail(fmt::format("{}: not UTF-8", writer));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
            fail(fmt::format("{}: control character {:#04x} at {}", writer, c, i));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto run = vyx_diag::read_run_report(text);
    if (!run) {
        return 0;
    }
    if (run->devices.empty() || run->devices.size() > vyx_diag::max_devices) {
        fail("a report read with a device count out of range");
    }
    check_terminal_text(vyx_diag::human_text(*run, false), "human_text");
    for (const vyx_diag::Report& device : run->devices) {
        check_terminal_text(vyx_diag::checks_human(device) + vyx_diag::human_details(device, false), "checks_human");
        check_terminal_text(vyx_diag::terminal_map(device, false), "terminal_map");
        const std::string svg = vyx_diag::svg_map(device);
        if (!vyx_support::is_valid_utf8(svg) || svg.find("\xef\xbf\xbe") != std::string::npos ||
            svg.find("\xef\xbf\xbf") != std::string::npos) {
            fail("svg_map: a character XML forbids");
        }
        for (char c : svg) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
                fail("svg_map: a control character");
            }
        }
    }
    const std::string prometheus = vyx_diag::prometheus_text(*run);
    if (!vyx_support::is_valid_utf8(prometheus)) {
        fail("prometheus_text: not UTF-8");
    }
    // Strict dump: a string that is not UTF-8 would throw here.
    const std::string json = nlohmann::json(*run).dump(2);
    auto again = vyx_diag::read_run_report(json);
    if (!again) {
        fail(fmt::format("the written report does not read back: {}", again.error().message()));
    }
    if (nlohmann::json(*again).dump(2) != json) {
        fail("the written report reads back different");
    }
    (void)vyx_diag::map_paths("board.svg", *run, run->device_list);
    return 0;
}
