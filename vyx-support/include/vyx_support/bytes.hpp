// Little-endian integers in byte buffers, one byte at a time so that no
// pointer is ever cast into a buffer.
//
// `read_le` and `write_le` check bounds (an offset past the end, or a field
// that runs over it, is refused, and offset arithmetic cannot wrap); they are
// what file and device data is read through. `load_le32` and `store_le32`
// check nothing and exist for the hot loops whose bounds were established
// once for a whole block (transport frames, tile memory chunks).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vyx_support {

template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        value |= static_cast<T>(static_cast<T>(p[k]) << (8 * k));
    }
    return value;
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* p, T value) {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        p[k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

// The value at `offset`, or nothing when the field does not lie wholly
// inside `bytes`.
template <std::unsigned_integral T>
constexpr std::optional<T> read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    return load_le<T>(bytes.data() + offset);
}

// Writes `value` at `offset`; false, with `bytes` untouched, when the field
// does not lie wholly inside `bytes`.
template <std::unsigned_integral T>
constexpr bool write_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    store_le<T>(bytes.data() + offset, value);
    return true;
}

template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
}

constexpr std::optional<std::uint16_t> read_le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return read_le<std::uint16_t>(bytes, offset);
}
constexpr std::optional<std::uint32_t> read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return read_le<std::uint32_t>(bytes, offset);
}
constexpr std::optional<std::uint64_t> read_le64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return read_le<std::uint64_t>(bytes, offset);
}
constexpr bool write_le16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    return write_le<std::uint16_t>(bytes, offset, value);
}
constexpr bool write_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    return write_le<std::uint32_t>(bytes, offset, value);
}
constexpr bool write_le64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    return write_le<std::uint64_t>(bytes, offset, value);
}

// Unchecked: the caller has proven that four bytes lie at `p`.
constexpr std::uint32_t load_le32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
constexpr void store_le32(std::uint8_t* p, std::uint32_t value) { store_le<std::uint32_t>(p, value); }

inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t value) { append_le(out, value); }
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_le(out, value); }
inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t value) { append_le(out, value); }

}  // namespace vyx_support
