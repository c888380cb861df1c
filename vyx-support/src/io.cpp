#include "vyx_support/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx_support {

namespace {

// Closes the descriptor on every path; a close failure after a read is ignored.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::unexpected(OsError::last());
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return std::unexpected(OsError::last());
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(OsError(EISDIR));
    }
    Bytes bytes;
    if (info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t chunk[65536];
    while (true) {
        ssize_t got = ::read(file.fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last());
        }
        if (got == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) {
        return std::unexpected(OsError::last());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last());
        }
        done += static_cast<std::size_t>(put);
    }
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        return std::unexpected(OsError::last());
    }
    return {};
}

}  // namespace vyx_support
