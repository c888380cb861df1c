/*
 * Provides whole-file reads bounded by a size limit, writes that loop until every byte is written,
 * and file replacement through a temporary file in the same directory followed by rename. Both
 * forms of read_file use read_bounded, which reads at most one byte past the limit. That extra
 * byte tells a file that exceeds the limit apart from one that ends exactly at it.
 * write_file_atomic names its temporary ".NAME.tmp.PID.HEX", and is_atomic_write_temporary
 * recognises that pattern.
 */
#include "vyx_support/io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vyx_support/resource.hpp"
#include "vyx_support/try.hpp"

namespace vyx_support {

namespace {

constexpr std::size_t chunk_size = 65536;

// Reads into `bytes` until the end of the file or until more than `limit`
// bytes arrived; true when the limit was exceeded.
std::expected<bool, OsError> read_bounded(const std::filesystem::path& path, std::size_t limit, Bytes& bytes) {
    VYX_ASSIGN_OR_RETURN(const UniqueFd file, UniqueFd::open(path, O_RDONLY));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(OsError::last());
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(OsError(EISDIR));
    }
    // The size is only a hint (pipes and devices have none, files grow).
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit) + 1);
    }
    std::uint8_t chunk[chunk_size];
    while (bytes.size() <= limit) {
        // The loop stops once the buffer holds limit + 1 bytes. With limit 10 and 8 bytes already
        // read, wanted is at most 3, so an eleventh byte proves the file too large without reading
        // further.
        const std::size_t wanted = std::min(chunk_size, limit + 1 - bytes.size());
        const ssize_t got = ::read(file.get(), chunk, wanted);
        if (got < 0) {
            // An interrupted read is retried; only other errors end the read.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last());
        }
        if (got == 0) {
            return false;
        }
        const auto count = static_cast<std::size_t>(got);
        // Geometric growth, but never past the limit: an endless input then
        // costs about the limit, not twice it.
        if (bytes.capacity() - bytes.size() < count) {
            std::size_t capacity = std::max(bytes.capacity() * 2, bytes.size() + count);
            bytes.reserve(capacity >= limit ? limit + 1 : capacity);
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    return true;
}

std::string random_suffix() {
    std::uint64_t value = 0;
    // With GRND_NONBLOCK, getrandom fails instead of waiting when the entropy pool is not ready;
    // any short or failed result falls back to the clock.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // Only uniqueness matters, and O_EXCL guards it: fall back to the clock.
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        value = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
    }
    // Sixteen zero-padded lower-case hex digits, a form that is_atomic_write_temporary accepts as
    // the last dot-separated part.
    return fmt::format("{:016x}", value);
}

}  // namespace

std::expected<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte. An
    // empty span writes nothing and succeeds.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last());
        }
        done += static_cast<std::size_t>(put);
    }
    return {};
}

std::expected<void, OsError> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ReadError ReadError::too_large(const std::filesystem::path& path, std::size_t limit) {
    // EFBIG is the underlying code; because limit_ is set, message() reports the path and the
    // limit instead of the system text.
    ReadError error(OsError(EFBIG));
    error.limit_ = limit;
    error.path_ = path.string();
    return error;
}

std::string ReadError::message() const {
    if (limit_) {
        return fmt::format("{}: larger than the limit of {} bytes", path_, *limit_);
    }
    return error_.message();
}

std::expected<Bytes, ReadError> read_file(const std::filesystem::path& path, std::size_t limit) {
    Bytes bytes;
    VYX_ASSIGN_OR_RETURN(const bool exceeded, read_bounded(path, limit, bytes));
    if (exceeded) {
        return std::unexpected(ReadError::too_large(path, limit));
    }
    return bytes;
}

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path) {
    Bytes bytes;
    // The largest size_t minus one keeps limit + 1 in read_bounded from wrapping to zero, so the
    // read runs to the end of the file.
    VYX_RETURN_IF_ERROR(read_bounded(path, static_cast<std::size_t>(-1) - 1, bytes));
    return bytes;
}

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    VYX_ASSIGN_OR_RETURN(UniqueFd file, UniqueFd::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    VYX_RETURN_IF_ERROR(write_all(file.get(), bytes));
    // The close result is returned rather than left to the destructor, so a failure that appears
    // only at close reaches the caller.
    return file.close();
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               const AtomicWriteOptions& options) {
    const std::filesystem::path directory = path.parent_path();
    const std::string name = path.filename().string();
    // A path ending in a separator, "." or ".." names no file to replace, and is reported as
    // EISDIR.
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(OsError(EISDIR));
    }
    std::filesystem::path temporary;
    std::expected<UniqueFd, OsError> file = std::unexpected(OsError(EEXIST));
    // The initial EEXIST only enters the loop. Each later EEXIST, a collision with an existing
    // name, leads to another attempt with a fresh suffix, up to 16 in all; any other open error
    // ends the loop at once.
    for (int attempt = 0; attempt < 16 && !file && file.error().code() == EEXIST; ++attempt) {
        // A name near NAME_MAX leaves no room for the suffix: the temporary
        // file takes only as much of it as fits.
        const std::string suffix = fmt::format(".tmp.{}.{}", ::getpid(), random_suffix());
        // Subtracting one leaves room for the leading dot. With NAME_MAX of 255 and a 30-byte
        // suffix, at most 224 bytes of the name are kept, for 255 in total.
        const std::size_t room = NAME_MAX - 1 - suffix.size();
        temporary = directory / fmt::format(".{}{}", std::string_view(name).substr(0, room), suffix);
        // With O_CREAT, O_EXCL fails on any existing name, and O_NOFOLLOW refuses a symbolic link
        // there, so the data goes only into a file this call created.
        file = UniqueFd::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
    }
    VYX_RETURN_IF_ERROR(file);
    auto finish = [&]() -> std::expected<void, OsError> {
        VYX_RETURN_IF_ERROR(write_all(file->get(), bytes));
        if (options.sync && ::fsync(file->get()) != 0) {
            return std::unexpected(OsError::last());
        }
        // Closing before rename catches a close error while the target still holds its old
        // content.
        VYX_RETURN_IF_ERROR(file->close());
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            return std::unexpected(OsError::last());
        }
        return {};
    };
    // On any failure after creation, the temporary is closed and removed, and the target keeps its
    // previous content; the unlink's own result is ignored.
    if (auto finished = finish(); !finished) {
        file->reset();
        ::unlink(temporary.c_str());
        return finished;
    }
    // With sync, the parent directory is also fsynced after the rename so that the new directory
    // entry reaches storage. An empty parent stands for the current directory.
    if (options.sync) {
        VYX_ASSIGN_OR_RETURN(const UniqueFd parent,
                             UniqueFd::open(directory.empty() ? std::filesystem::path(".") : directory,
                                            O_RDONLY | O_DIRECTORY));
        if (::fsync(parent.get()) != 0) {
            return std::unexpected(OsError::last());
        }
    }
    return {};
}

bool is_atomic_write_temporary(std::string_view file_name) {
    // ".NAME.tmp.PID.RANDOM": parse from the end, NAME may hold anything.
    auto all_of = [](std::string_view text, auto predicate) {
        return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
    };
    if (!file_name.starts_with('.')) {
        return false;
    }
    // For ".a.b.tmp.42.00ff", random is "00ff", pid is "42" and rest is ".a.b.tmp". Because rest
    // must be longer than five bytes, "..tmp" (an empty NAME) is rejected.
    const std::size_t random_dot = file_name.rfind('.');
    if (random_dot == std::string_view::npos || random_dot == 0) {
        return false;
    }
    const std::string_view random = file_name.substr(random_dot + 1);
    const std::size_t pid_dot = file_name.rfind('.', random_dot - 1);
    if (pid_dot == std::string_view::npos) {
        return false;
    }
    const std::string_view pid = file_name.substr(pid_dot + 1, random_dot - pid_dot - 1);
    const std::string_view rest = file_name.substr(0, pid_dot);
    return all_of(random, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           all_of(pid, [](char c) { return c >= '0' && c <= '9'; }) && rest.size() > 5 && rest.ends_with(".tmp");
}

}  // namespace vyx_support
