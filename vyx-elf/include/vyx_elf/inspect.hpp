// Kernel object inspection: the check that bytes are a little-endian ELF32
// object for the Quorvane architecture, with a summary of what it holds, and
// the three files of one compiled kernel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vyx_elf/error.hpp"

namespace vyx_elf {

// ELF machine number of the Quorvane tile processor.
inline constexpr std::uint16_t quorvane_machine = 248;

struct ObjectSummary {
    std::string architecture;  // always "Quorvane"
    // Every section but the null one, in header order; unreadable names left out.
    std::vector<std::string> sections;
    // Both sorted ascending by byte value, duplicates kept.
    std::vector<std::string> defined_symbols;
    std::vector<std::string> undefined_symbols;
    // Every relocation type occurring in the object, ascending, each once.
    std::vector<std::uint32_t> relocation_types;

    friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

struct KernelArtifact {
    std::filesystem::path gp;        // the compiler's output, "kernel.gp"
    std::filesystem::path object;    // the extracted relocatable object, "kernel.o"
    std::filesystem::path metadata;  // the metadata dump, "kernel.json"

    // Reads `object` and inspects it; a read failure is `Io`.
    std::expected<ObjectSummary, ElfError> inspect() const;

    friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

}  // namespace vyx_elf
