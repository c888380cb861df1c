// The kernel toolchain and its content-addressed artifact cache. Child
// programs are started with posix_spawn and an argument vector, never through
// a shell. A cache root in the shared temporary directory is only used when it
// is a private directory of the current user, so nobody else can plant an
// object that would be linked into every tile.
#include "vyx_elf/toolchain.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vyx_support/io.hpp"
#include "vyx_support/log.hpp"

extern char** environ;

namespace vyx_elf {

namespace {

using vyx_support::OsError;
using vyx_support::log::Level;

constexpr std::string_view log_target = "vyx_elf";

// Owns one file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

ElfError io_error(int code, const std::filesystem::path& path) {
    return ElfError(ElfError::Io{OsError(code), path.string()});
}

// Makes sure the shared root is a real directory of ours that nobody else can
// write into, creating it with mode 0700 when it is missing.
std::expected<void, ElfError> secure_shared_root(const std::filesystem::path& root) {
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
    auto contents = vyx_support::read_file(source);
    if (!contents) {
        return std::unexpected(ElfError(contents.error()));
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

bool reusable(const KernelArtifact& artifact) {
    std::error_code error;
    for (const auto* path : {&artifact.object, &artifact.metadata, &artifact.gp}) {
        if (!std::filesystem::is_regular_file(*path, error)) {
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

std::expected<FileDescriptor, ElfError> create_output(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(ElfError(OsError::last()));
    }
    return FileDescriptor(fd);
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Failing here means the process is out of memory; there is no sensible
    // way to continue hashing.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
}

void Sha256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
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
    auto artifact = artifact_in(*this, root.path, source, flags);
    if (!artifact) {
        return std::unexpected(artifact.error());
    }
    if (root.shared) {
        if (auto secured = secure_shared_root(root.path); !secured) {
            return std::unexpected(secured.error());
        }
    }
    if (reusable(*artifact)) {
        VYX_LOG(Level::Debug, log_target, "using cached kernel artifact", {"source", source.string()},
                {"name", name});
        return std::move(*artifact);
    }
    VYX_LOG(Level::Info, log_target, "compiling kernel", {"source", source.string()}, {"name", name},
            {"target", target});

    if (auto created = create_directory(artifact->gp.parent_path(), root.shared); !created) {
        return std::unexpected(created.error());
    }

    Command compiler{tamc, {"--target", target}, -1};
    if (!has_optimisation_flag(flags)) {
        compiler.arguments.emplace_back("-O2");
    }
    compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
    compiler.arguments.push_back(source.string());
    compiler.arguments.emplace_back("-o");
    compiler.arguments.push_back(artifact->gp.string());
    if (auto ran = run(compiler, "tamc"); !ran) {
        return std::unexpected(ran.error());
    }

    struct Dump {
        const char* verb;
        const std::filesystem::path* output;
        const char* name;
    };
    for (const Dump& dump : {Dump{"extract", &artifact->object, "tam-objdump extract"},
                             Dump{"metadata", &artifact->metadata, "tam-objdump metadata"}}) {
        auto output = create_output(*dump.output);
        if (!output) {
            return std::unexpected(output.error());
        }
        Command command{tam_objdump, {dump.verb, target, artifact->gp.string()}, output->get()};
        if (auto ran = run(command, dump.name); !ran) {
            return std::unexpected(ran.error());
        }
    }

    if (auto inspected = artifact->inspect(); !inspected) {
        return std::unexpected(inspected.error());
    }
    VYX_LOG(Level::Info, log_target, "kernel artifact created", {"object", artifact->object.string()},
            {"metadata", artifact->metadata.string()});
    return std::move(*artifact);
}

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

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        std::string text = fmt::format("signal: {}", signal);
        if (const char* abbreviation = sigabbrev_np(signal)) {
            text += fmt::format(" (SIG{})", abbreviation);
        }
        if (WCOREDUMP(wait_status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return fmt::format("wait status: {}", wait_status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
    std::vector<std::string> strings;
    strings.reserve(command.arguments.size() + 1);
    strings.push_back(command.program.string());
    strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
        return std::unexpected(ElfError(OsError(code)));
    }
    struct ActionsGuard {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
    } guard{&actions};
    if (command.stdout_fd >= 0) {
        if (int code = posix_spawn_file_actions_adddup2(&actions, command.stdout_fd, STDOUT_FILENO); code != 0) {
            return std::unexpected(ElfError(OsError(code)));
        }
    }
    pid_t child = 0;
    if (int code = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ); code != 0) {
        return std::unexpected(ElfError(OsError(code)));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(ElfError(OsError::last()));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

}  // namespace vyx_elf
