// Small ELF32 little-endian executables built from a readable list of load
// segments, for the bootloader tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vyx_driver::testing {

struct SegmentDescription {
    std::uint32_t type = 1;  // PT_LOAD
    std::uint32_t vaddr = 0x4C000;
    std::vector<std::uint8_t> bytes;
    std::uint32_t memsz = 0;  // 0: the size of `bytes`
    bool zero_memsz = false;
};

inline std::vector<std::uint8_t> build_elf(const std::vector<SegmentDescription>& segments) {
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const auto phnum = static_cast<std::uint32_t>(segments.size());
    out = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u16(2);            // ET_EXEC
    u16(248);          // machine
    u32(1);            // version
    u32(0x4C000);      // entry
    u32(phnum ? 52 : 0);  // phoff
    u32(0);            // shoff
    u32(0);            // flags
    u16(52);           // ehsize
    u16(32);           // phentsize
    u16(phnum);
    u16(40);           // shentsize
    u16(0);            // shnum
    u16(0);            // shstrndx
    std::uint32_t data_offset = 52 + 32 * phnum;
    for (const SegmentDescription& segment : segments) {
        const auto size = static_cast<std::uint32_t>(segment.bytes.size());
        u32(segment.type);
        u32(data_offset);
        u32(segment.vaddr);
        u32(segment.vaddr);
        u32(size);
        u32(segment.zero_memsz ? 0 : (segment.memsz != 0 ? segment.memsz : size));
        u32(5);  // R X
        u32(4);
        data_offset += size;
    }
    for (const SegmentDescription& segment : segments) {
        out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
    }
    return out;
}

}  // namespace vyx_driver::testing
