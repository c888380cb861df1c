// Whole-file reads and writes with operating-system errors as values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "vyx_support/error.hpp"

namespace vyx_support {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path);
// Writes the bytes to a fresh file (mode 0644 before umask), replacing any old one.
std::expected<void, OsError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace vyx_support
