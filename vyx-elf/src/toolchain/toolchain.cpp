// The kernel toolchain and its content-addressed artifact cache. Child
// programs are started with an argument vector, never through a shell. A cache
// root in the shared temporary directory is only used when it is a private
// directory of the current user, so nobody else can plant an object that would
// be linked into every tile.
//
// An entry is never seen half-built. Builders of one key take turns on an
// advisory lock (flock) on the entry's directory; the one that waited finds
// the entry complete and reuses it. A builder first removes "kernel.o", then
// writes "kernel.json" and finally "kernel.o" each to a temporary file that is
// renamed into place, so "kernel.o" appears last, whole, and only after
// everything before it succeeded: a builder killed at any point leaves an entry
// that the reuse test rejects. Leftover temporary files of killed builders are
// removed by the next builder, and the directory of a killed builder is the
// one the next builder of its key takes; a build that fails removes its entry
// directory, so that failed builds do not fill the cache with empty entries.
// A builder that waited for the lock of a directory removed meanwhile starts
// over with a new one. Nothing is written through a symbolic link: the
// outputs are replaced by rename, and the compiler output is unlinked before
// the compiler recreates it.
//
// A child's standard output never reaches ours: the compiler's goes to our
// standard error, the object-dump tool's is captured and becomes the file.
#include "vyx_elf/toolchain.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
// OpenSSL 3 marks the digest's own functions deprecated in favour of EVP
// (see Sha256::State); they are part of every 3.x release.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/process.hpp"
#include "vyx_support/resource.hpp"
#include "vyx_support/try.hpp"

namespace vyx_elf {

namespace {

using vyx_support::OsError;
using vyx_support::ProcessRequest;
using vyx_support::ProcessResult;
using vyx_support::StreamTarget;
using vyx_support::UniqueFd;
using vyx_support::log::Level;

constexpr std::string_view log_target = "vyx_elf";

struct CacheRoot {
    std::filesystem::path path;
    // The fallback in the temporary directory, shared with other users.
    bool shared = false;
};

CacheRoot locate_cache_root() {
    if (const char* root = std::getenv("VYX_KERNEL_CACHE")) {
        return {root, false};
    }
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
        return {std::filesystem::path(cache) / "vyx-stack/kernels", false};
    }
    if (const char* home = std::getenv("HOME")) {
        return {std::filesystem::path(home) / ".cache/vyx-stack/kernels", false};
    }
    const char* temporary = std::getenv("TMPDIR");
    return {std::filesystem::path(temporary != nullptr ? temporary : "/tmp") / "vyx-stack-kernels", true};
}

// The error carries the system's text alone; the path it concerns goes to the
// DEBUG event of the failing step, where a user who asks for it sees it.
ElfError io_error(int code, const std::filesystem::path& path) {
    const OsError error(code);
    VYX_LOG(Level::Debug, log_target, "kernel cache file operation failed", {"path", path.string()},
            {"error", error.message()});
    return ElfError(error);
}

// Makes sure the shared root is a real directory of ours that nobody else can
// write into, creating it, and any missing parent, with mode 0700 when it is
// missing.
std::expected<void, ElfError> secure_shared_root(const std::filesystem::path& root) {
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : root.parent_path()) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(io_error(errno, prefix));
        }
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(io_error(errno, root));
    }
    struct stat status;
    if (::lstat(root.c_str(), &status) != 0) {
        return std::unexpected(io_error(errno, root));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(io_error(ENOTDIR, root));
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(io_error(EACCES, root));
    }
    return {};
}

bool has_optimisation_flag(std::span<const std::string> flags) {
    for (const std::string& flag : flags) {
        if (flag.starts_with("-O")) {
            return true;
        }
    }
    return false;
}

void feed_terminated(Sha256& digest, std::string_view text) {
    digest.update(text);
    const std::uint8_t zero = 0;
    digest.update(std::span(&zero, 1));
}

template <std::size_t N>
void feed_little_endian(Sha256& digest, std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t k = 0; k < N; ++k) {
        bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
    digest.update(bytes);
}

std::expected<KernelArtifact, ElfError> artifact_in(const Toolchain& toolchain, const std::filesystem::path& root,
                                                    const std::filesystem::path& source,
                                                    std::span<const std::string> flags) {
    Sha256 digest;
    feed_terminated(digest, "vyx-stack-kernel-cache-v1");
    feed_terminated(digest, toolchain.target);
    // A kernel source is a few KiB of assembly or C; 8 MiB is far beyond any
    // real one and stops an endless input (/dev/zero, a pipe) early.
    constexpr std::size_t source_limit = std::size_t{8} << 20;
    auto contents = vyx_support::read_file(source, source_limit);
    if (!contents) {
        if (contents.error().exceeded_limit()) {
            return std::unexpected(io_error(contents.error().os_error().code(), source));
        }
        return std::unexpected(ElfError(contents.error().os_error()));
    }
    digest.update(*contents);
    feed_terminated(digest, "");
    if (!has_optimisation_flag(flags)) {
        feed_terminated(digest, "-O2");
    }
    for (const std::string& flag : flags) {
        feed_terminated(digest, flag);
    }
    for (const auto* tool : {&toolchain.tamc, &toolchain.tam_objdump}) {
        if (auto hashed = hash_tool_identity(digest, *tool); !hashed) {
            return std::unexpected(hashed.error());
        }
    }
    const std::filesystem::path directory = root / Sha256::hex(digest.finish());
    return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

// Only real files in a real directory count: a symbolic link in the entry is
// never reused, so it is replaced by the next build instead of being written
// through, and an entry directory that is a symbolic link is never used.
bool reusable(const KernelArtifact& artifact) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(artifact.object.parent_path(), error))) {
        return false;
    }
    for (const auto* path : {&artifact.object, &artifact.metadata, &artifact.gp}) {
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, error))) {
            return false;
        }
    }
    return artifact.inspect().has_value();
}

std::expected<void, ElfError> create_directory(const std::filesystem::path& directory, bool private_mode) {
    if (private_mode) {
        // The root is already ours and private; the entry is made private too.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(ElfError(OsError::last()));
        }
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return std::unexpected(ElfError(OsError(error.value())));
    }
    return {};
}

// Creates one entry's directory when it is missing, then waits for and takes
// its exclusive lock. The lock goes with the descriptor, also when the process
// dies. A directory that a failed build removed while this one waited is not
// the entry any more: the lock is taken again on the directory now in place.
std::expected<UniqueFd, ElfError> lock_entry(const std::filesystem::path& directory, bool private_mode) {
    while (true) {
        if (auto created = create_directory(directory, private_mode); !created) {
            return std::unexpected(created.error());
        }
        auto opened = UniqueFd::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!opened) {
            if (opened.error().code() == ENOENT) {
                continue;
            }
            return std::unexpected(io_error(opened.error().code(), directory));
        }
        while (::flock(opened->get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return std::unexpected(io_error(errno, directory));
            }
        }
        struct stat locked;
        struct stat named;
        if (::fstat(opened->get(), &locked) != 0) {
            return std::unexpected(io_error(errno, directory));
        }
        if (::lstat(directory.c_str(), &named) != 0) {
            continue;
        }
        // Whatever took the entry's name must be a directory, never a link to one.
        if (!S_ISDIR(named.st_mode)) {
            return std::unexpected(io_error(ENOTDIR, directory));
        }
        if (named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
            return std::move(*opened);
        }
    }
}

// With the entry's lock held, after a failed build: the entry's files and
// temporary files go, and so does the directory when nothing else is in it.
// Builders waiting for its lock find it gone and start over.
void remove_entry(const KernelArtifact& artifact) {
    const std::filesystem::path directory = artifact.object.parent_path();
    std::error_code error;
    for (const auto* path : {&artifact.object, &artifact.gp, &artifact.metadata}) {
        std::filesystem::remove(*path, error);
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (vyx_support::is_atomic_write_temporary(entry.path().filename().native())) {
            std::filesystem::remove(entry.path(), error);
        }
    }
    ::rmdir(directory.c_str());
}

// With the entry's lock held: takes "kernel.o" away first, so that the entry
// is not reusable until this build puts a new one in place; takes away the
// compiler output, so that the compiler never writes through a link left in
// its place; and removes temporary files of builders that died.
std::expected<void, ElfError> clear_entry(const KernelArtifact& artifact) {
    for (const auto* path : {&artifact.object, &artifact.gp}) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(io_error(errno, *path));
        }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(artifact.object.parent_path(), error)) {
        if (vyx_support::is_atomic_write_temporary(entry.path().filename().native())) {
            std::filesystem::remove(entry.path(), error);
        }
    }
    return {};
}

ProcessRequest request_for(const std::filesystem::path& program, std::vector<std::string> arguments) {
    ProcessRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    return request;
}

// Runs a prepared request; `Io` when it cannot be started or waited for,
// `Tool` "{name} exited with {status}" when it does not succeed.
std::expected<ProcessResult, ElfError> run_request(const ProcessRequest& request, std::string_view name) {
    auto result = vyx_support::run_process(request);
    if (!result) {
        return std::unexpected(ElfError(result.error()));
    }
    if (!result->succeeded()) {
        return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, result->status_text())));
    }
    return std::move(*result);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, ElfError> build_entry(const Toolchain& toolchain, const KernelArtifact& artifact,
                                          const std::filesystem::path& source, std::span<const std::string> flags);

}  // namespace

// The digest's own functions, not the EVP interface: EVP's first use sets up
// the library's providers and reads its configuration file, which costs a
// short-lived tool more than all the hashing it does (and would settle the
// configuration for every other user of the library in the process).
struct Sha256::State {
    SHA256_CTX context;
};

void Sha256::Free::operator()(State* state) const { delete state; }

Sha256::Sha256() : state_(new State) { SHA256_Init(&state_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        SHA256_Update(&state_->context, bytes.data(), bytes.size());
    }
}

void Sha256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    SHA256_Final(digest.data(), &state_->context);
    return digest;
}

std::string Sha256::hex(std::span<const std::uint8_t, 32> digest) {
    std::string out;
    out.reserve(64);
    for (std::uint8_t byte : digest) {
        out += fmt::format("{:02x}", byte);
    }
    return out;
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
    return Toolchain{sdk / "bin" / "tamc", sdk / "bin" / "tam-objdump", "vyx21"};
}

std::filesystem::path kernel_cache_root() { return locate_cache_root().path; }

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
    return artifact_in(*this, kernel_cache_root(), source, flags);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, std::string_view name,
                                                           std::span<const std::string> flags) const {
    const CacheRoot root = locate_cache_root();
    VYX_ASSIGN_OR_RETURN(KernelArtifact artifact, artifact_in(*this, root.path, source, flags));
    if (root.shared) {
        VYX_RETURN_IF_ERROR(secure_shared_root(root.path));
    }
    auto reuse = [&]() {
        VYX_LOG(Level::Debug, log_target, "using cached kernel artifact", {"source", source.string()},
                {"name", name});
        return std::move(artifact);
    };
    // A complete entry needs no lock: "kernel.o" is the last file to appear.
    if (reusable(artifact)) {
        return reuse();
    }
    const std::filesystem::path directory = artifact.object.parent_path();
    VYX_ASSIGN_OR_RETURN(const UniqueFd lock, lock_entry(directory, root.shared));
    // Another builder may have completed the entry while this one waited.
    if (reusable(artifact)) {
        return reuse();
    }
    VYX_LOG(Level::Info, log_target, "compiling kernel", {"source", source.string()}, {"name", name},
            {"target", target});
    if (auto built = build_entry(*this, artifact, source, flags); !built) {
        remove_entry(artifact);
        return std::unexpected(built.error());
    }
    VYX_LOG(Level::Info, log_target, "kernel artifact created", {"object", artifact.object.string()},
            {"metadata", artifact.metadata.string()});
    return artifact;
}

namespace {

// With the entry's lock held: the programs run and the entry's files written,
// "kernel.o" last.
std::expected<void, ElfError> build_entry(const Toolchain& toolchain, const KernelArtifact& artifact,
                                          const std::filesystem::path& source, std::span<const std::string> flags) {
    const std::string& target = toolchain.target;
    VYX_RETURN_IF_ERROR(clear_entry(artifact));

    ProcessRequest compiler = request_for(toolchain.tamc, {"--target", target});
    compiler.output = StreamTarget::descriptor(STDERR_FILENO);
    if (!has_optimisation_flag(flags)) {
        compiler.arguments.emplace_back("-O2");
    }
    compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
    compiler.arguments.push_back(source.string());
    compiler.arguments.emplace_back("-o");
    compiler.arguments.push_back(artifact.gp.string());
    VYX_RETURN_IF_ERROR(run_request(compiler, "tamc"));

    ProcessRequest dump = request_for(toolchain.tam_objdump, {"extract", target, artifact.gp.string()});
    dump.output = StreamTarget::capture();
    VYX_ASSIGN_OR_RETURN(const ProcessResult object, run_request(dump, "tam-objdump extract"));
    dump.arguments.front() = "metadata";
    VYX_ASSIGN_OR_RETURN(const ProcessResult metadata, run_request(dump, "tam-objdump metadata"));
    VYX_RETURN_IF_ERROR(inspect_object(bytes_of(object.out)));
    // "kernel.o" last: an entry is complete once it is there.
    for (const auto& [path, text] : {std::pair{&artifact.metadata, &metadata.out},
                                     std::pair{&artifact.object, &object.out}}) {
        if (auto written = vyx_support::write_file_atomic(*path, bytes_of(*text)); !written) {
            return std::unexpected(io_error(written.error().code(), *path));
        }
    }
    return {};
}

}  // namespace

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error) {
        return std::unexpected(ElfError(OsError(error.value())));
    }
    struct stat status;
    if (::stat(canonical.c_str(), &status) != 0) {
        return std::unexpected(ElfError(OsError::last()));
    }
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (status.st_mtim.tv_sec >= 0) {
        seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
        nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    }
    digest.update(canonical.native());
    feed_little_endian<8>(digest, static_cast<std::uint64_t>(status.st_size));
    feed_little_endian<8>(digest, seconds);
    feed_little_endian<4>(digest, nanoseconds);
    return {};
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
    ProcessRequest request = request_for(command.program, command.arguments);
    if (command.stdout_fd >= 0) {
        request.output = StreamTarget::descriptor(command.stdout_fd);
    }
    if (auto ran = run_request(request, name); !ran) {
        return std::unexpected(ran.error());
    }
    return {};
}

}  // namespace vyx_elf
