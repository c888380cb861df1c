// vyx-config-image TEXT OUT: writes a device configuration image from readable
// text. Each line holds one register write, "OFFSET VALUE", both numbers in
// decimal or 0x-prefixed hexadecimal; '#' starts a comment, blank lines are
// skipped. The records keep the order of the lines; the image format is the
// device's (vyx_hw/config_image.hpp).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vyx_hw/config_image.hpp"
#include "vyx_support.hpp"

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) {
            return words;
        }
        std::size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: vyx-config-image TEXT OUT\n", stderr);
        return 1;
    }
    auto text = vyx_support::read_file(argv[1]);
    if (!text) {
        fmt::print(stderr, "{}: {}\n", argv[1], text.error().message());
        return 1;
    }
    const std::string_view source(reinterpret_cast<const char*>(text->data()), text->size());

    std::vector<vyx_hw::ConfigWrite> records;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start <= source.size();) {
        std::size_t end = source.find('\n', start);
        std::string_view line = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? source.size() + 1 : end + 1;
        ++line_number;
        line = line.substr(0, line.find('#'));
        auto words = words_of(line);
        if (words.empty()) {
            continue;
        }
        auto offset = words.size() == 2 ? parse_u32(words[0]) : std::nullopt;
        auto value = words.size() == 2 ? parse_u32(words[1]) : std::nullopt;
        if (!offset || !value) {
            fmt::print(stderr, "{}:{}: error: expected \"OFFSET VALUE\"\n", argv[1], line_number);
            return 1;
        }
        records.push_back({*offset, *value});
    }

    const std::vector<std::uint8_t> image = vyx_hw::encode_config_image(records);
    if (auto written = vyx_support::write_file(argv[2], image); !written) {
        fmt::print(stderr, "{}: {}\n", argv[2], written.error().message());
        return 1;
    }
    return 0;
}
