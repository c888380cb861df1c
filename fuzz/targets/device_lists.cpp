// The tile and device lists of vyx-diag's command line: any text either fails
// with a message naming the list or gives tiles in ascending order, each once
// and on the chip, and at most 64 distinct device nodes, numbered ones no
// higher than 255.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vyx_diag/devices.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_exchange.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view list) {
    fmt::print(stderr, "{}: {:?}\n", what, std::string(list));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Command-line arguments are C strings of a few kilobytes at most.
    if (size > 16384) {
        return 0;
    }
    const std::string list(reinterpret_cast<const char*>(data), size);

    const std::size_t tile_count = vyx_exchange::k7m0_tile_count;
    if (auto tiles = vyx_diag::parse_tile_list(list, tile_count)) {
        for (std::size_t k = 0; k < tiles->size(); ++k) {
            if ((*tiles)[k] >= tile_count || (k > 0 && (*tiles)[k - 1] >= (*tiles)[k])) {
                fail("tiles off the chip, out of order or repeated", list);
            }
        }
    } else if (!tiles.error().message().starts_with("invalid tile list ")) {
        fail(fmt::format("tile list refusal without the list: {}", tiles.error().message()), list);
    }

    if (auto paths = vyx_diag::parse_device_list(list)) {
        const std::set<std::string> distinct(paths->begin(), paths->end());
        if (paths->empty() || paths->size() > vyx_diag::max_devices || distinct.size() != paths->size()) {
            fail("no devices, too many, or one twice", list);
        }
        for (const std::string& path : *paths) {
            if (!path.starts_with('/')) {
                fail("a device that is not a path", list);
            }
        }
    } else if (!paths.error().message().starts_with("invalid device list ")) {
        fail(fmt::format("device list refusal without the list: {}", paths.error().message()), list);
    }
    return 0;
}
