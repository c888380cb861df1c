// Kernel object inspection: the identification checks come first and are done
// on the raw bytes, so that a file for another machine or byte order is named
// as such before the reader sees it.
#include "vyx_elf/inspect.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyx_elf/object.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/try.hpp"

namespace vyx_elf {

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
        bytes[4] != 1 || bytes[5] != 1) {
        return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
    }
    const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
    if (machine != quorvane_machine) {
        return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Quorvane", machine)));
    }
    VYX_ASSIGN_OR_RETURN(const ElfObject object, ElfObject::parse(bytes));

    ObjectSummary summary;
    summary.architecture = "Quorvane";
    for (const Symbol& symbol : object.symbols()) {
        if (!symbol.name || symbol.name->empty() || symbol.is_file()) {
            continue;
        }
        if (symbol.is_undefined()) {
            summary.undefined_symbols.push_back(*symbol.name);
        } else if (symbol.is_defined()) {
            summary.defined_symbols.push_back(*symbol.name);
        }
    }
    // std::string compares as unsigned bytes, which is the order wanted.
    std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

    for (const Section& section : object.sections()) {
        if (section.name) {
            summary.sections.push_back(*section.name);
        }
        // Contents that cannot be read or inflated make the object malformed,
        // even when no link would ever read them.
        Bytes inflated;
        VYX_RETURN_IF_ERROR(section.contents(inflated));
        VYX_RETURN_IF_ERROR(section.relocations);
        for (const Relocation& relocation : *section.relocations) {
            summary.relocation_types.push_back(relocation.type);
        }
    }
    std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
    summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                   summary.relocation_types.end());
    return summary;
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
    VYX_ASSIGN_OR_RETURN(const Bytes bytes, vyx_support::read_file(object));
    return inspect_object(bytes);
}

}  // namespace vyx_elf
