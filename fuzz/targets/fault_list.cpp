// The VYX_SIM_FAULTS text: whatever the entries, a list is either applied
// whole or refused whole with a message naming the entry, and a list that was
// applied once applies again. The first two bytes choose the device count
// (1 to 64) and the device the faults are for (possibly beyond the count, as
// for a node the model does not answer); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "byte_reader.hpp"
#include "vyx_device_model.hpp"
#include "vyx_device_model/devices.hpp"
#include "vyx_device_model/tile_faults.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view list) {
    fmt::print(stderr, "{}: {:?}\n", what, std::string(list));
    std::abort();
}

// What a fault list can set, enough to tell whether a refused list changed anything.
bool untouched(const device_model::Faults& faults) {
    return faults.open_errno == 0 && faults.map_errno == 0 && faults.host_buffer_errno == 0 && !faults.icu_reply &&
           faults.unacknowledged_marks.empty() && !faults.autoloader_stuck_busy && !faults.tdi_status &&
           !faults.tdi_busy_forever && faults.unstoppable_contexts.empty() &&
           faults.tile_faults.stop_exceptions.empty() && faults.tile_faults.memory_flips.empty() &&
           faults.tile_faults.stop_addresses.empty() && faults.chance_faults.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vyx_fuzz::ByteReader reader(std::span<const std::uint8_t>(data, size));
    const std::uint32_t device_count = reader.u8() % device_model::MAX_MODELLED_DEVICES + 1;
    const std::uint32_t device = reader.u8() % (device_count + 1);
    const auto rest = reader.rest();
    const std::string list(rest.begin(), rest.end());

    device_model::Faults faults;
    auto applied = device_model::apply_fault_list(list, 1472, faults, device, device_count);
    if (!applied) {
        if (!applied.error().message().starts_with("invalid VYX_SIM_FAULTS entry ")) {
            fail(fmt::format("refusal without the entry: {}", applied.error().message()), list);
        }
        if (!untouched(faults)) {
            fail("a refused list changed the faults", list);
        }
        return 0;
    }
    if (!device_model::apply_fault_list(list, 1472, faults, device, device_count)) {
        fail("a list applied once is refused the second time", list);
    }
    for (const auto& flip : faults.tile_faults.memory_flips) {
        if (flip.tile >= 1472 || flip.address % 4 != 0) {
            fail("a flip outside the tiles or unaligned", list);
        }
    }
    for (const auto& chance : faults.chance_faults) {
        if (chance.tile >= 1472 || !(chance.probability >= 0 && chance.probability <= 1)) {
            fail("a chance fault outside the tiles or with no probability", list);
        }
    }
    for (const auto& [tile, context] : faults.unstoppable_contexts) {
        if (tile >= 1472 || context != 0) {
            fail("an unstoppable context outside the tiles", list);
        }
    }
    return 0;
}
