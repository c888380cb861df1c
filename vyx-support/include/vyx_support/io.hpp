// Whole-file reads and writes with operating-system errors as values.
//
// Reads of inputs that a user names are bounded: a path may name an endless
// or huge file (/dev/zero, a pipe that never ends), and the read stops at the
// caller's limit instead of growing until memory runs out. Files are read in
// chunks, so pipes and other files without a size work too.
//
// Writes that replace a file others may read go through a temporary file in
// the same directory that is renamed into place once complete: readers see
// the old file or the new one, never a part. Temporary files are named
// ".NAME.tmp.PID.RANDOM", so leftovers of a crashed writer can be recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "vyx_support/error.hpp"

namespace vyx_support {

using Bytes = std::vector<std::uint8_t>;

// A bounded whole-file read that failed: the operating system's error
// (its message unchanged), or a file longer than the caller's limit:
// "{path}: larger than the limit of {limit} bytes".
class ReadError final : public Error {
public:
    ReadError(OsError error) : error_(error) {}
    static ReadError too_large(const std::filesystem::path& path, std::size_t limit);

    std::string message() const override;
    // The system's error; "File too large" (EFBIG) for a file over the limit,
    // for callers whose own errors wrap an operating-system error.
    OsError os_error() const { return error_; }
    // The limit the file exceeded, when that was the failure.
    std::optional<std::size_t> exceeded_limit() const { return limit_; }

private:
    OsError error_;
    std::optional<std::size_t> limit_;
    std::string path_;
};

// Writes every byte of `bytes` to `fd`, again after each short write or
// interrupted call.
std::expected<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, OsError> write_all(int fd, std::string_view text);

// Reads at most `limit` bytes; a file with more fails with
// ReadError::too_large after reading limit + 1 bytes, whatever its kind.
std::expected<Bytes, ReadError> read_file(const std::filesystem::path& path, std::size_t limit);
// Reads the whole file, however long. Only for files this system wrote itself.
std::expected<Bytes, OsError> read_file(const std::filesystem::path& path);
// Writes the bytes to a fresh file (mode 0644 before umask), replacing any old one.
std::expected<void, OsError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct AtomicWriteOptions {
    // Of the new file, before umask.
    mode_t mode = 0644;
    // Flush the file before the rename and the directory after it, so that
    // the new contents survive a crash of the machine, not only of the process.
    bool sync = false;
};

// Writes `bytes` to a new temporary file next to `path` (created exclusively,
// never through a symbolic link), then renames it over `path`. On failure
// `path` is untouched and the temporary file is removed.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               const AtomicWriteOptions& options = {});
// True when `file_name` has the form of a temporary file of
// write_file_atomic (".NAME.tmp.PID.RANDOM"), of any process.
bool is_atomic_write_temporary(std::string_view file_name);

}  // namespace vyx_support
