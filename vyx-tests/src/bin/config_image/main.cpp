// vyx-config-image TEXT OUT (or --help, --version): writes a device configuration image from readable
// text. Each line holds one register write, "OFFSET VALUE", both numbers in
// decimal or 0x-prefixed hexadecimal; '#' starts a comment, blank lines are
// skipped. The records keep the order of the lines; the image format is the
// device's (vyx_hw/config_image.hpp).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vyx_hw/config_image.hpp"
#include "vyx_support.hpp"
#include "vyx_support/cli.hpp"
#include "vyx_support/numbers.hpp"
#include "vyx_support/last_resort.hpp"

namespace {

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
    vyx_support::install_last_resort_handler();
    CLI::App app(
        "Writes a device configuration image from readable text: one \"OFFSET VALUE\" register write per "
        "line; see vyx-config-image(1).\n",
        "vyx-config-image");
    vyx_support::cli::describe(app, "vyx-config-image TEXT OUT");
    std::string text_path;
    std::string out_path;
    app.add_option("TEXT", text_path, "readable register writes")->required();
    app.add_option("OUT", out_path, "the configuration image to write")->required();
    if (auto status = vyx_support::cli::parse(app, argc, argv)) {
        return *status;
    }
    const vyx_support::log::LogSettings log_settings{std::getenv("VYX_LOG"), std::getenv("VYX_LOG_FORMAT")};
    if (auto logging = vyx_support::log::install_stderr_sink(log_settings); !logging) {
        fmt::print(stderr, "vyx-config-image: {}\n", logging.error().message());
        return 2;
    }

    // 256 MiB of text holds more records than the largest image the probe
    // accepts (64 MiB), so any usable image can be written from text.
    auto text = vyx_support::read_file(text_path, std::size_t{256} << 20);
    if (!text) {
        fmt::print(stderr, "{}\n", text.error().exceeded_limit() ? text.error().message()
                                                                  : fmt::format("{}: {}", text_path, text.error().message()));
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
        auto offset = words.size() == 2 ? vyx_support::parse_u32(words[0]) : std::nullopt;
        auto value = words.size() == 2 ? vyx_support::parse_u32(words[1]) : std::nullopt;
        if (!offset || !value) {
            fmt::print(stderr, "{}:{}: error: expected \"OFFSET VALUE\"\n", text_path, line_number);
            return 1;
        }
        records.push_back({*offset, *value});
    }

    const std::vector<std::uint8_t> image = vyx_hw::encode_config_image(records);
    if (auto written = vyx_support::write_file(out_path, image); !written) {
        fmt::print(stderr, "{}: {}\n", out_path, written.error().message());
        return 1;
    }
    return 0;
}
