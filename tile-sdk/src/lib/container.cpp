// The tamc output container (see tile_sdk.hpp for the layout) and the JSON
// metadata it carries. Reading is bounds-checked field by field.
#include <algorithm>
#include <cstring>
#include <set>

#include <elf.h>
#include <fmt/format.h>

#include "tile_sdk.hpp"
#include "vyx_support/bytes.hpp"

namespace tile_sdk {
namespace {

// The comparison covers all eight bytes, including the trailing NUL.
constexpr char container_magic[8] = {'T', 'A', 'M', 'C', 'G', 'P', '1', '\0'};
// The header is the 8 magic bytes plus three little-endian 32-bit lengths for target, object and
// metadata: 8 + 4 + 4 + 4 = 20.
constexpr std::size_t container_header = 20;

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Letters always come in the order a, w, x, and other flag bits are ignored; alloc plus exec gives
// "ax", and no known flags give "".
std::string flags_text(std::uint32_t flags) {
    std::string out;
    if (flags & SHF_ALLOC) {
        out += 'a';
    }
    if (flags & SHF_WRITE) {
        out += 'w';
    }
    if (flags & SHF_EXECINSTR) {
        out += 'x';
    }
    return out;
}

}  // namespace

// The three lengths come right after the magic, then the three blobs follow back to back with no
// padding, so a reader finds each blob from the running sum of the lengths. Each length is cast to
// 32 bits.
std::vector<std::uint8_t> write_container(const Container& c) {
    std::vector<std::uint8_t> out(std::begin(container_magic), std::end(container_magic));
    vyx_support::append_le32(out, static_cast<std::uint32_t>(c.target.size()));
    vyx_support::append_le32(out, static_cast<std::uint32_t>(c.object.size()));
    vyx_support::append_le32(out, static_cast<std::uint32_t>(c.metadata.size()));
    out.insert(out.end(), c.target.begin(), c.target.end());
    out.insert(out.end(), c.object.begin(), c.object.end());
    out.insert(out.end(), c.metadata.begin(), c.metadata.end());
    return out;
}

// The buffer is rejected when it is shorter than the header or does not start with the magic.
// Every failure returns the same message.
std::expected<Container, vyx_support::MessageError> read_container(std::span<const std::uint8_t> bytes) {
    auto not_container = [] { return std::unexpected(vyx_support::MessageError("not a tamc container")); };
    if (bytes.size() < container_header || std::memcmp(bytes.data(), container_magic, sizeof container_magic) != 0) {
        return not_container();
    }
    std::uint64_t t = vyx_support::load_le32(bytes.data() + 8);
    std::uint64_t n = vyx_support::load_le32(bytes.data() + 12);
    std::uint64_t m = vyx_support::load_le32(bytes.data() + 16);
    // The sum is taken in 64 bits, so three 32-bit lengths cannot wrap. It must match the buffer
    // size exactly, so both trailing and missing bytes fail; for example, lengths 4, 100 and 50
    // need exactly 174 bytes.
    if (container_header + t + n + m != bytes.size()) {
        return not_container();
    }
    // The equality check above guarantees that the three slices below end exactly at the end of
    // the buffer.
    auto body = bytes.subspan(container_header);
    Container c;
    c.target.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(t));
    c.object.assign(body.begin() + static_cast<std::ptrdiff_t>(t), body.begin() + static_cast<std::ptrdiff_t>(t + n));
    c.metadata.assign(body.begin() + static_cast<std::ptrdiff_t>(t + n), body.end());
    return c;
}

// The JSON is built by hand with two-space indentation. It holds one object per section and one
// per symbol, then the distinct relocation types gathered while walking the sections.
std::string metadata_json(const Object& object, std::string_view source_name) {
    std::string out = "{\n";
    out += fmt::format("  \"target\": {},\n  \"source\": {},\n  \"machine\": {},\n", json_string(target_name),
                       json_string(source_name), vyx_elf::quorvane_machine);
    out += "  \"sections\": [";
    // The set keeps relocation types unique and ascending, so types 4, 3, 4 are listed as [3, 4].
    std::set<std::uint32_t> types;
    for (std::size_t i = 0; i < object.sections.size(); ++i) {
        const Section& s = object.sections[i];
        // A comma is written only before the second and later elements, so there is never a
        // trailing comma. "relocations" holds a count, not the entries.
        out += fmt::format("{}\n    {{\"name\": {}, \"size\": {}, \"align\": {}, \"flags\": {}, \"nobits\": {}, "
                           "\"relocations\": {}}}",
                           i == 0 ? "" : ",", json_string(s.name), s.size(), s.align, json_string(flags_text(s.flags)),
                           s.type == SHT_NOBITS ? "true" : "false", s.relocations.size());
        for (const Relocation& r : s.relocations) {
            types.insert(r.type);
        }
    }
    // An empty array closes on the same line as "[]"; otherwise the closing bracket goes on its
    // own indented line.
    out += object.sections.empty() ? "],\n" : "\n  ],\n";
    out += "  \"symbols\": [";
    for (std::size_t i = 0; i < object.symbols.size(); ++i) {
        const Symbol& s = object.symbols[i];
        // Undefined symbols print null and absolute ones print "*ABS*". Any other value is used
        // directly as an index into object.sections.
        std::string section = s.section == Symbol::undefined  ? "null"
                              : s.section == Symbol::absolute ? json_string("*ABS*")
                                                              : json_string(object.sections[s.section].name);
        // Any binding other than Global or Weak prints as local, and any type other than function
        // or object prints as notype.
        std::string_view binding = s.binding == Binding::Global ? "global" : s.binding == Binding::Weak ? "weak" : "local";
        std::string_view type = s.type == STT_FUNC ? "function" : s.type == STT_OBJECT ? "object" : "notype";
        out += fmt::format("{}\n    {{\"name\": {}, \"section\": {}, \"value\": {}, \"size\": {}, \"binding\": \"{}\", "
                           "\"type\": \"{}\"}}",
                           i == 0 ? "" : ",", json_string(s.name), section, s.value, s.size, binding, type);
    }
    out += object.symbols.empty() ? "],\n" : "\n  ],\n";
    out += "  \"relocation_types\": [";
    bool first = true;
    for (std::uint32_t t : types) {
        out += fmt::format("{}{}", first ? "" : ", ", t);
        first = false;
    }
    out += "]\n}\n";
    return out;
}

}  // namespace tile_sdk
