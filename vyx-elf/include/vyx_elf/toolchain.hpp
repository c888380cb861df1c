// The kernel toolchain: runs the SDK's kernel compiler and object-dump tool as
// child processes (never through a shell) and keeps their results in a
// content-addressed cache. The cache key is a SHA-256 digest over the target,
// the source bytes, the effective flags and the identity (canonical path,
// length, modification time) of both SDK programs. Any number of processes
// may share one cache: builders of one key take turns, and an entry is only
// reused once it is complete.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/inspect.hpp"
#include "vyx_support/process.hpp"

namespace vyx_elf {

// An incremental SHA-256 digest (OpenSSL).
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();
    // 64 lower-case hexadecimal digits.
    static std::string hex(std::span<const std::uint8_t, 32> digest);

private:
    struct State;
    struct Free {
        void operator()(State* state) const;
    };
    std::unique_ptr<State, Free> state_;
};

// A child process ready to run: `program` is started by its path with
// `arguments` as argv[1..]; standard input and error are inherited.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Borrowed descriptor that becomes the child's standard output; -1 keeps
    // the caller's.
    int stdout_fd = -1;
};

struct Toolchain {
    std::filesystem::path tamc;
    std::filesystem::path tam_objdump;
    std::string target;

    // sdk/bin/tamc and sdk/bin/tam-objdump for target "vyx21"; touches nothing.
    static Toolchain from_sdk(const std::filesystem::path& sdk);

    // Compiles `source` (or reuses the cached result) into a kernel artifact
    // whose object passed inspection. `name` only labels log events. Waits
    // while another process builds the same entry, then reuses its result.
    // The programs' standard output goes to our standard error, or into the
    // entry where it is the object or the metadata.
    std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                    std::span<const std::string> flags) const;
    // The artifact paths for these inputs; creates nothing.
    std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                            std::span<const std::string> flags) const;

    friend bool operator==(const Toolchain&, const Toolchain&) = default;
};

// VYX_KERNEL_CACHE, else $XDG_CACHE_HOME/vyx-stack/kernels, else
// $HOME/.cache/vyx-stack/kernels, else the temporary directory's
// "vyx-stack-kernels".
std::filesystem::path kernel_cache_root();

// Feeds the canonical path, length (u64 LE), and modification time since the
// epoch (seconds u64 LE, nanoseconds u32 LE) of one program into `digest`.
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& path);

// Runs the command to completion; `Tool` "{name} exited with {status}" when it
// does not succeed, `Io` when it cannot be started or waited for.
std::expected<void, ElfError> run(const Command& command, std::string_view name);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core
// was written, for a wait status as returned by waitpid.
using vyx_support::exit_status_text;

}  // namespace vyx_elf
