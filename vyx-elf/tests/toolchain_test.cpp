// The kernel toolchain with stand-in SDK programs written by the test: cache
// keys, reuse, command lines, child exit statuses, cache roots and the
// private shared-temporary root; builders in processes of their own that
// race for one entry or die while writing it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/process.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;
namespace fs = std::filesystem;

// Opens in binary mode and truncates, so the file holds exactly `text` with its newlines
// unchanged. Each rewrite of a script or input replaces the old contents entirely.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so `calls()`
// on a log that no program has written yet gives no lines.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on '\n' and drops the text after a final newline, so "a\nb\n" gives {"a", "b"}. An empty
// line in the middle is kept, so "a\n\nb" gives {"a", "", "b"}. When no newline follows, `end` is
// npos and `substr` takes the rest of the text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Sets or unsets environment variables for one test and restores them.
class ScopedEnvironment {
public:
    // Only the first `set` of a name records its earlier value. After set("X", "/k") then set("X",
    // "") the destructor still restores what X held before either call.
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back every variable touched through `set`: a saved value is written again and a saved
    // absence unsets the name.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Maps each variable name to its value before its first `set`; nullopt means it was not set
    // then.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Each test gets a private directory, with shell scripts at the SDK program paths that append
// every call to calls.log. The cache root is pointed into that directory through VYX_KERNEL_CACHE,
// and `env_` restores the variable when the fixture is destroyed.
class ToolchainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep the directory apart from other tests and
        // other runs. A directory left over from an earlier run with the same name is removed
        // first.
        root_ = fs::temp_directory_path() /
                ("vyx_elf_toolchain_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "sdk/bin");
        cache_ = root_ / "cache";
        env_.set("VYX_KERNEL_CACHE", cache_.string());
        source_ = root_ / "runtime.S";
        write_text(source_, "  .text\nmain: ret\n");
        object_ = root_ / "object.o";
        // The object the extract script prints is exactly these bytes, so a built entry's kernel.o
        // can be compared byte for byte with `good_object_`.
        good_object_ = build_object({.sections = {{.name = ".text", .data = words({0})}},
                                     .symbols = {{.name = "main", .section = ".text"}}});
        ASSERT_TRUE(vyx_support::write_file(object_, good_object_));
        // Both scripts succeed by default; single tests rewrite them to fail, be killed or kill
        // their caller.
        write_tamc("exit 0");
        write_objdump("exit 0");
        // Built only after both scripts exist; per the test below, `from_sdk` names
        // `<sdk>/bin/tamc` and `<sdk>/bin/tam-objdump` with target vyx21.
        toolchain_ = Toolchain::from_sdk(root_ / "sdk");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Every script invocation appends one line, the program name followed by its arguments, so the
    // log records each program run in order.
    fs::path log() const { return root_ / "calls.log"; }

    // `tail` ends the compiler script: an exit, or a signal sent to itself.
    void write_tamc(const std::string& tail) {
        // The script logs its arguments and takes the argument after "-o" as its output path. It
        // writes "container" there and only then runs `tail`, so even a failing or killed compiler
        // has already written a gp file.
        const fs::path path = root_ / "sdk/bin/tamc";
        write_text(path, "#!/bin/sh\n"
                         "echo \"tamc $*\" >> '" + log().string() + "'\n"
                         "out=''; prev=''\n"
                         "for a in \"$@\"; do if [ \"$prev\" = -o ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
                         "printf 'container' > \"$out\"\n" +
                             tail + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    void write_objdump(const std::string& metadata_tail) {
        // "extract" prints the bytes of `object_` on standard output. "metadata" prints a fixed
        // JSON line before running `metadata_tail`, so a failing tail fails after its output is
        // written.
        const fs::path path = root_ / "sdk/bin/tam-objdump";
        write_text(path, "#!/bin/sh\n"
                         "echo \"tam-objdump $*\" >> '" + log().string() + "'\n"
                         "case \"$1\" in\n"
                         "  extract) cat '" + object_.string() + "' ;;\n"
                         "  metadata) echo '{\"symbols\": []}'; " + metadata_tail + " ;;\n"
                         "esac\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    std::vector<std::string> calls() const { return lines(read_text(log())); }
    // Counts only log lines beginning "tamc "; objdump lines begin "tam-objdump", which differs at
    // the fourth character.
    std::size_t compiler_runs() const {
        std::size_t runs = 0;
        for (const std::string& call : calls()) {
            runs += call.starts_with("tamc ") ? 1 : 0;
        }
        return runs;
    }

    // Runs `compile` in a child process of its own whose standard output and
    // error go to `out` and `err`; it exits 0 when the compile succeeded.
    pid_t start_builder(const fs::path& out, const fs::path& err) {
        // In the child, standard output and error are redirected before compiling. Exit code 126
        // marks a redirection failure, and 0 or 1 reports the compile. `_exit` skips atexit
        // handlers and stdio flushing, so the child does not rerun the parent's cleanup.
        const pid_t child = ::fork();
        if (child == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
                ::_exit(126);
            }
            // The child compiles with its own copy of the fixture's toolchain and paths, taken at
            // fork time.
            const bool built = toolchain_.compile(source_, "k", {}).has_value();
            ::_exit(built ? 0 : 1);
        }
        // In the parent, `child` is -1 when fork failed; that is reported here and handed back as
        // it is.
        EXPECT_GT(child, 0);
        return child;
    }
    // Returns the raw wait status, so callers can tell a normal exit from death by a signal with
    // WIFEXITED and WIFSIGNALED.
    static int wait_for(pid_t child) {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return status;
    }
    // The names in the entry's directory.
    std::set<std::string> entry_files() const {
        // `cached_artifact` only computes paths, so the listing shows whatever a build left in the
        // entry, including hidden temporary names.
        std::set<std::string> names;
        const fs::path directory = toolchain_.cached_artifact(source_, {})->object.parent_path();
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path root_;
    fs::path cache_;
    fs::path source_;
    fs::path object_;
    Bytes good_object_;
    ScopedEnvironment env_;
    Toolchain toolchain_;
};

TEST(ToolchainFromSdk, NamesTheSdkPrograms) {
    // `from_sdk` only joins paths, so a directory that does not exist is accepted here.
    const Toolchain toolchain = Toolchain::from_sdk("/opt/sdk");
    EXPECT_EQ(toolchain.tamc, fs::path("/opt/sdk/bin/tamc"));
    EXPECT_EQ(toolchain.tam_objdump, fs::path("/opt/sdk/bin/tam-objdump"));
    EXPECT_EQ(toolchain.target, "vyx21");
}

// A first compile runs all three programs and logs two events; a second compile of the same inputs
// runs nothing and logs one Debug event.
TEST_F(ToolchainTest, CompilesOnceThenReuses) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scope(sink);
    auto artifact = toolchain_.compile(source_, "static_runtime", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    const fs::path directory = artifact->object.parent_path();
    EXPECT_EQ(directory.parent_path(), cache_);
    // 64 characters are the hexadecimal form of a 32-byte SHA-256 digest, which names the entry
    // directory.
    EXPECT_EQ(directory.filename().string().size(), 64u);
    EXPECT_EQ(artifact->gp, directory / "kernel.gp");
    EXPECT_EQ(artifact->metadata, directory / "kernel.json");
    EXPECT_EQ(vyx_support::read_file(artifact->object).value(), good_object_);
    EXPECT_EQ(read_text(artifact->metadata), "{\"symbols\": []}\n");
    // Without any -O flag, "-O2" is inserted after the target. Both objdump subcommands take the
    // target and the compiler's gp output, extract first and then metadata.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tamc --target vyx21 -O2 " + source_.string() + " -o " + artifact->gp.string(),
                           "tam-objdump extract vyx21 " + artifact->gp.string(),
                           "tam-objdump metadata vyx21 " + artifact->gp.string(),
                       }));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].message, "compiling kernel");
    EXPECT_EQ(sink.events[0].level, vyx_support::log::Level::Info);
    EXPECT_EQ(*sink.events[0].field("name"), "static_runtime");
    EXPECT_EQ(*sink.events[0].field("target"), "vyx21");
    EXPECT_EQ(*sink.events[0].field("source"), source_.string());
    EXPECT_EQ(sink.events[1].message, "kernel artifact created");
    EXPECT_EQ(*sink.events[1].field("object"), artifact->object.string());
    EXPECT_EQ(*sink.events[1].field("metadata"), artifact->metadata.string());

    // Cleared so the count below covers only the second call.
    sink.events.clear();
    auto again = toolchain_.compile(source_, "static_runtime", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *artifact);
    // The log still holds the three lines of the first build.
    EXPECT_EQ(calls().size(), 3u) << "no program runs for a cached artifact";
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message, "using cached kernel artifact");
    EXPECT_EQ(sink.events[0].level, vyx_support::log::Level::Debug);
    EXPECT_EQ(*sink.events[0].field("name"), "static_runtime");
}

TEST_F(ToolchainTest, CacheKeyInputs) {
    // A key is the name of the entry directory; `cached_artifact` yields it without building or
    // creating anything.
    auto key = [&](const Toolchain& toolchain, std::vector<std::string> flags) {
        auto artifact = toolchain.cached_artifact(source_, flags);
        EXPECT_TRUE(artifact) << artifact.error().message();
        return artifact->object.parent_path().filename().string();
    };
    const std::string base = key(toolchain_, {});
    EXPECT_FALSE(fs::exists(cache_)) << "cached_artifact creates nothing";
    // Passing "-O2" gives the same key as no flags, because the default "-O2" is part of the key
    // when no flag starts with -O.
    EXPECT_EQ(key(toolchain_, {"-O2"}), base);
    EXPECT_NE(key(toolchain_, {"-g"}), base);
    // Flag order is part of the key: the same two flags in swapped order give different entries.
    EXPECT_NE(key(toolchain_, {"-g", "-DX"}), key(toolchain_, {"-DX", "-g"}));
    EXPECT_NE(key(toolchain_, {"-O0"}), base);
    Toolchain other = toolchain_;
    other.target = "vyx22";
    EXPECT_NE(key(other, {}), base);

    // Adding one space before the newline changes the key, so the source text itself is hashed,
    // not just its path.
    write_text(source_, "  .text\nmain: ret \n");
    const std::string edited = key(toolchain_, {});
    EXPECT_NE(edited, base);

    for (const fs::path& tool : {toolchain_.tamc, toolchain_.tam_objdump}) {
        const std::string before = key(toolchain_, {});
        // Moving a tool's modification time forward five seconds changes the key, so each tool's
        // identity is hashed.
        fs::last_write_time(tool, fs::last_write_time(tool) + std::chrono::seconds(5));
        EXPECT_NE(key(toolchain_, {}), before) << tool;
    }
    // A tool rebuilt within the same second differs only below the second.
    for (const fs::path& tool : {toolchain_.tamc, toolchain_.tam_objdump}) {
        const std::string before = key(toolchain_, {});
        // A change of one millisecond also changes the key, because the nanosecond part of the
        // time is hashed as well (the 4-byte field below).
        fs::last_write_time(tool, fs::last_write_time(tool) + std::chrono::milliseconds(1));
        EXPECT_NE(key(toolchain_, {}), before) << tool;
    }
}

// The key computed by an independent SHA-256 (the system's sha256sum) over the
// documented byte sequence, written out here field by field.
TEST_F(ToolchainTest, KeyIsTheDigestOfTheDocumentedBytes) {
    // UTIME_OMIT in the first slot keeps the access time; the second slot sets a fixed
    // modification time, so the time fields in the expected bytes are known.
    const struct timespec tamc_time[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    // The seconds value needs more than 32 bits, so all 8 bytes of the seconds field must be
    // written for the digests to match.
    const struct timespec dump_time[2] = {{0, UTIME_OMIT}, {0x1'0000'0001, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.tamc.c_str(), tamc_time, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.tam_objdump.c_str(), dump_time, 0), 0);
    // Emits the low byte first: 123456789 is 0x075BCD15, which gives the bytes 15 CD 5B 07.
    auto little_endian = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int k = 0; k < bytes; ++k) {
            out.push_back(static_cast<char>(value >> (8 * k)));
        }
        return out;
    };
    // A NUL after each text field separates the fields, so "ab" followed by "c" hashes differently
    // from "a" followed by "bc".
    auto terminated = [](std::string_view text) { return std::string(text) + '\0'; };
    // No flag begins with -O, so "-O2" comes before them.
    std::string input = terminated("vyx-stack-kernel-cache-v1") + terminated("vyx21") + terminated(read_text(source_)) +
                        terminated("-O2") + terminated("-g") + terminated("-DX=1");
    // Each tool contributes its canonical path with no terminator, its size as 8 bytes, its
    // modification seconds as 8 bytes and its nanoseconds as 4 bytes, all little-endian.
    input += fs::canonical(toolchain_.tamc).string() + little_endian(fs::file_size(toolchain_.tamc), 8) +
             little_endian(1700000000, 8) + little_endian(123456789, 4);
    input += fs::canonical(toolchain_.tam_objdump).string() + little_endian(fs::file_size(toolchain_.tam_objdump), 8) +
             little_endian(0x1'0000'0001, 8) + little_endian(1, 4);
    write_text(root_ / "key-input", input);

    vyx_support::ProcessRequest request;
    request.program = "/usr/bin/sha256sum";
    request.arguments = {(root_ / "key-input").string()};
    request.output = vyx_support::StreamTarget::capture();
    // sha256sum prints the hex digest, a space and the file name; the first 64 characters are the
    // digest.
    auto summed = vyx_support::run_process(request);
    ASSERT_TRUE(summed && summed->succeeded());
    const std::vector<std::string> flags = {"-g", "-DX=1"};
    EXPECT_EQ(toolchain_.cached_artifact(source_, flags)->object.parent_path().filename().string(),
              summed->out.substr(0, 64));

    // A fixed expected digest for the three bytes "abc" checks `Sha256` and `hex` apart from the
    // key layout.
    Sha256 abc;
    abc.update("abc");
    EXPECT_EQ(Sha256::hex(abc.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ToolchainTest, KnownDigestOfTheKeyLayout) {
    // Feeding the documented byte sequence by hand gives the same key.
    Sha256 digest;
    // 32 bytes: the 25-character tag, a NUL, "vyx21" and a NUL. The explicit length keeps the
    // embedded NULs that a plain literal would cut short.
    const std::string_view prefix("vyx-stack-kernel-cache-v1\0vyx21\0", 32);
    digest.update(prefix);
    digest.update(read_text(source_));
    // The NUL ends the source text, and "-Os" with its NUL is the only flag. Because it begins
    // with -O, no "-O2" is added.
    digest.update(std::string_view("\0-Os\0", 5));
    // `hash_tool_identity` must feed the same path, size and time bytes as the explicit layout
    // above for the two keys to agree.
    ASSERT_TRUE(hash_tool_identity(digest, toolchain_.tamc));
    ASSERT_TRUE(hash_tool_identity(digest, toolchain_.tam_objdump));
    const std::vector<std::string> flags = {"-Os"};
    EXPECT_EQ(toolchain_.cached_artifact(source_, flags)->object.parent_path().filename().string(),
              Sha256::hex(digest.finish()));

    Sha256 empty;
    EXPECT_EQ(Sha256::hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ToolchainTest, OptimisationFlagsReplaceTheDefault) {
    // A flag starting with -O replaces the default: the user's flags appear in their given order
    // and nothing is inserted.
    const std::vector<std::string> flags = {"-g", "-O0"};
    auto artifact = toolchain_.compile(source_, "k", flags);
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(calls().front(), "tamc --target vyx21 -g -O0 " + source_.string() + " -o " + artifact->gp.string());
}

TEST_F(ToolchainTest, MissingInputsAreIoBeforeAnythingIsCreated) {
    // The error keeps the plain system text of the failed call, and the cache root is not created.
    fs::remove(toolchain_.tamc);
    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(cache_));

    // A source that cannot be read is reported as an I/O error too.
    auto unreadable = toolchain_.compile(root_ / "missing.S", "k", {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ElfError::Kind::Io);
}

TEST_F(ToolchainTest, FailingProgramsAreToolErrors) {
    // The message names the program and the child's wait status in the form produced by
    // `exit_status_text`; `cause()` is null for a tool failure.
    write_tamc("exit 1");
    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), "tool failed: tamc exited with exit status: 1");
    EXPECT_EQ(artifact.error().cause(), nullptr);
    EXPECT_EQ(calls().size(), 1u) << "nothing further runs";

    // `$$` is the script's own shell, so the compiler dies by SIGKILL after writing its output.
    write_tamc("kill -9 $$");
    artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), "tool failed: tamc exited with signal: 9 (SIGKILL)");

    write_tamc("exit 0");
    // The message names the objdump subcommand that failed. The metadata JSON was already printed,
    // yet the build fails.
    write_objdump("exit 3");
    artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), "tool failed: tam-objdump metadata exited with exit status: 3");
    // A build that failed part way leaves no entry to reuse: the next call
    // runs every program again.
    EXPECT_FALSE(fs::exists(toolchain_.cached_artifact(source_, {})->object));
    write_objdump("exit 0");
    const std::size_t before = calls().size();
    artifact = toolchain_.compile(source_, "k", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    // Three new log lines mean the failed build left nothing that counts as reusable.
    EXPECT_EQ(calls().size(), before + 3);
}

TEST_F(ToolchainTest, ObjectsFailingInspectionAreNeverReused) {
    // Extract now prints text that is not an ELF object; the log shows all three programs ran
    // before inspection rejected it.
    write_text(object_, "not an object");
    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), "link error: kernel object is not little-endian ELF32");
    EXPECT_EQ(calls().size(), 3u);
    artifact = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(artifact);
    // The rejected object is not kept as an entry, so the same failing inputs run all three
    // programs again.
    EXPECT_EQ(calls().size(), 6u) << "the bad entry is rebuilt";

    ASSERT_TRUE(vyx_support::write_file(object_, good_object_));
    // With a good object restored, the next build succeeds after its own three runs.
    EXPECT_TRUE(toolchain_.compile(source_, "k", {}));
    EXPECT_EQ(calls().size(), 9u);
}

// Builders of one entry started together: the compiler runs once, the others
// wait and reuse its entry, and its standard output reaches no builder's
// standard output.
TEST_F(ToolchainTest, ConcurrentBuildersOfOneEntryCompileOnce) {
    // The sleep keeps the first compiler running while the other builders start on the same entry.
    // The echo goes to standard output, which the expectations below find only in one builder's
    // standard error.
    write_tamc("echo compiler chatter; sleep 0.3; exit 0");
    constexpr int builders = 8;
    std::vector<pid_t> children;
    for (int k = 0; k < builders; ++k) {
        children.push_back(start_builder(root_ / fmt::format("out{}", k), root_ / fmt::format("err{}", k)));
    }
    int chatty = 0;
    for (int k = 0; k < builders; ++k) {
        // A failing builder's standard error is shown to help explain the failure.
        EXPECT_EQ(wait_for(children[k]), 0) << read_text(root_ / fmt::format("err{}", k));
        EXPECT_EQ(read_text(root_ / fmt::format("out{}", k)), "");
        // Exactly one builder's error file holds the compiler's line, the one whose compile ran.
        chatty += read_text(root_ / fmt::format("err{}", k)) == "compiler chatter\n" ? 1 : 0;
    }
    EXPECT_EQ(compiler_runs(), 1u);
    EXPECT_EQ(chatty, 1);
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    EXPECT_EQ(vyx_support::read_file(artifact.object).value(), good_object_);
    // Only the three entry files remain: no temporary or other helper file is left in the
    // directory.
    EXPECT_EQ(entry_files(), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
}

// A builder killed while a program writes one of the entry's files leaves
// nothing that is reused: the next call builds the entry again, whole.
TEST_F(ToolchainTest, BuilderKilledWhileWritingLeavesNoReusableEntry) {
    // The programs kill their caller at the point named in the file
    // "kill-at", after writing part of their output.
    const fs::path kill_at = root_ / "kill-at";
    // Expands to the contents of "kill-at", or to an empty string when the file is absent, so each
    // script acts normally unless it is named there.
    const std::string point = "\"$(cat '" + kill_at.string() + "' 2>/dev/null)\"";
    // `$PPID` is the builder that started the script; the gp file holds only "half" when the
    // builder dies, and the sleep holds the script until then.
    write_tamc("if [ " + point + " = tamc ]; then printf 'half' > \"$out\"; kill -9 $PPID; sleep 1; fi");
    const fs::path objdump = toolchain_.tam_objdump;
    // Extract writes 30 bytes of the object before killing its caller; metadata writes a partial
    // JSON prefix.
    write_text(objdump, "#!/bin/sh\n"
                        "echo \"tam-objdump $*\" >> '" + log().string() + "'\n"
                        "case \"$1\" in\n"
                        "  extract) if [ " + point + " = extract ]; then head -c 30 '" + object_.string() +
                        "'; kill -9 $PPID; sleep 1; fi; cat '" + object_.string() + "' ;;\n"
                        "  metadata) if [ " + point + " = metadata ]; then printf '{\"sym'; kill -9 $PPID; sleep 1; fi;"
                        " echo '{\"symbols\": []}' ;;\n"
                        "esac\n");
    fs::permissions(objdump, fs::perms::owner_all);
    // Taken after the objdump script is rewritten, since the key covers both tools' sizes and
    // times.
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});

    for (const char* where : {"tamc", "extract", "metadata"}) {
        SCOPED_TRACE(where);
        write_text(kill_at, where);
        const int status = wait_for(start_builder(root_ / "out", root_ / "err"));
        // Anything other than death by SIGKILL means the kill point was never reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // `symlink_status` also catches a dangling link left under the object's name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(artifact.object)));

        // With "kill-at" gone the scripts run through, and exactly one more compile must rebuild
        // the whole entry.
        fs::remove(kill_at);
        const std::size_t runs = compiler_runs();
        auto rebuilt = toolchain_.compile(source_, "k", {});
        ASSERT_TRUE(rebuilt) << rebuilt.error().message();
        EXPECT_EQ(compiler_runs(), runs + 1);
        EXPECT_EQ(vyx_support::read_file(artifact.object).value(), good_object_);
        EXPECT_EQ(read_text(artifact.metadata), "{\"symbols\": []}\n");
        EXPECT_EQ(read_text(artifact.gp), "container");

        // The next victim finds a complete entry in the way: take its object
        // away, as a killed rebuild would.
        fs::remove(artifact.object);
    }
}

// What a builder killed between its own writes leaves: the other files and a
// complete object still under its temporary name. That is not an entry; the
// next build replaces it and removes the temporary file.
TEST_F(ToolchainTest, LeftoverTemporaryFilesAreIgnoredAndRemoved) {
    // Plants a finished gp and metadata, a complete object under a temporary name, a partial
    // metadata temporary and an unrelated file.
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    const fs::path directory = artifact.object.parent_path();
    fs::create_directories(directory);
    write_text(artifact.gp, "container");
    write_text(artifact.metadata, "{\"symbols\": []}\n");
    ASSERT_TRUE(vyx_support::write_file(directory / ".kernel.o.tmp.4242.0123abcd", good_object_));
    write_text(directory / ".kernel.json.tmp.4243.ffff", "{");
    write_text(directory / "notes.txt", "kept");

    ASSERT_TRUE(toolchain_.compile(source_, "k", {}));
    // One compile means the object left under a temporary name was not taken as the entry's
    // kernel.o.
    EXPECT_EQ(compiler_runs(), 1u);
    // Both temporary names are gone after the build, while the unrelated file is left in place.
    EXPECT_EQ(entry_files(), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o", "notes.txt"}));
}

// Symbolic links in place of the entry's files are replaced by real files;
// the files they point to are never written, even when the linked object
// would pass inspection.
TEST_F(ToolchainTest, SymbolicLinksInTheEntryAreReplacedNotWrittenThrough) {
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    fs::create_directories(artifact.object.parent_path());
    // A well-formed object built like `good_object_` but with other contents, so reusing it would
    // be visible.
    const Bytes victim_object = build_object({.sections = {{.name = ".text", .data = words({7, 7})}},
                                              .symbols = {{.name = "main", .section = ".text"}}});
    ASSERT_TRUE(vyx_support::write_file(root_ / "victim.o", victim_object));
    write_text(root_ / "victim.gp", "victim gp");
    write_text(root_ / "victim.json", "victim json");
    // Each entry name is a link to a file outside the cache.
    fs::create_symlink(root_ / "victim.o", artifact.object);
    fs::create_symlink(root_ / "victim.gp", artifact.gp);
    fs::create_symlink(root_ / "victim.json", artifact.metadata);

    auto built = toolchain_.compile(source_, "k", {});
    ASSERT_TRUE(built) << built.error().message();
    // One compile: the linked object was not reused although it would pass inspection.
    EXPECT_EQ(compiler_runs(), 1u);
    for (const fs::path* path : {&artifact.object, &artifact.gp, &artifact.metadata}) {
        // After the build each entry name is a regular file, not a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path))) << *path;
    }
    EXPECT_EQ(vyx_support::read_file(artifact.object).value(), good_object_);
    // The link targets still hold exactly what was planted.
    EXPECT_EQ(vyx_support::read_file(root_ / "victim.o").value(), victim_object);
    EXPECT_EQ(read_text(root_ / "victim.gp"), "victim gp");
    EXPECT_EQ(read_text(root_ / "victim.json"), "victim json");
}

// An entry directory that is a symbolic link is never built through nor
// reused, whether it points at an empty directory or at a complete entry.
TEST_F(ToolchainTest, AnEntryDirectoryThatIsASymbolicLinkIsRefused) {
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    const fs::path directory = artifact.object.parent_path();
    // A well-formed object, so a complete linked entry would pass inspection if it were read.
    const Bytes victim_object = build_object({.sections = {{.name = ".text", .data = words({7, 7})}},
                                              .symbols = {{.name = "main", .section = ".text"}}});
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "linked to a complete entry" : "linked to an empty directory");
        const fs::path elsewhere = root_ / (complete ? "complete" : "empty");
        fs::create_directories(elsewhere);
        if (complete) {
            ASSERT_TRUE(vyx_support::write_file(elsewhere / "kernel.o", victim_object));
            write_text(elsewhere / "kernel.gp", "victim gp");
            write_text(elsewhere / "kernel.json", "{}");
        }
        // The cache root must exist before the link can be made in it.
        fs::create_directories(cache_);
        // Removes the link left by the previous iteration; removing a symbolic link does not touch
        // its target.
        fs::remove(directory);
        fs::create_directory_symlink(elsewhere, directory);

        auto built = toolchain_.compile(source_, "k", {});
        ASSERT_FALSE(built) << "built or reused through " << directory;
        // The refusal is an I/O error with the system's "Not a directory" text, and no program
        // runs.
        EXPECT_EQ(built.error().message(), "I/O error: Not a directory (os error 20)");
        EXPECT_EQ(compiler_runs(), 0u);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(elsewhere)) {
            names.insert(entry.path().filename().string());
        }
        const std::set<std::string> planted =
            complete ? std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"} : std::set<std::string>{};
        // The linked directory holds exactly what was planted: nothing was built into it.
        EXPECT_EQ(names, planted);
        // The link itself is left in place, not removed or replaced.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(directory)));
    }
}

// "kernel.o" is renamed into place after "kernel.json". A builder is stopped
// between the two: its file-size limit lets the smaller file through and
// kills it (SIGXFSZ) while it writes the larger one, whichever comes first.
// The entry it leaves behind, with the metadata of an earlier build still in
// place, is never reused.
TEST_F(ToolchainTest, ABuilderStoppedBeforeKernelObjectIsInPlaceLeavesNoReusableEntry) {
    const fs::path metadata_file = root_ / "metadata.json";
    // Metadata now comes from `metadata_file`, so each case sets its size and contents.
    write_text(toolchain_.tam_objdump, "#!/bin/sh\n"
                                       "echo \"tam-objdump $*\" >> '" + log().string() + "'\n"
                                       "case \"$1\" in\n"
                                       "  extract) cat '" + object_.string() + "' ;;\n"
                                       "  metadata) cat '" + metadata_file.string() + "' ;;\n"
                                       "esac\n");
    fs::permissions(toolchain_.tam_objdump, fs::perms::owner_all);
    // The key covers the programs: taken once they are final.
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    // Files written by the forked builder are capped at 4096 bytes.
    constexpr rlim_t limit = 4096;
    const Bytes large_object = build_object({.sections = {{.name = ".text", .data = Bytes(8192, 0x11)}},
                                             .symbols = {{.name = "main", .section = ".text"}}});
    ASSERT_GT(large_object.size(), limit);
    ASSERT_LT(good_object_.size(), limit);
    // Twice the limit in padding makes the metadata too large to write, while `good_object_` stays
    // under the limit.
    const std::string large_metadata = "{\"symbols\": [], \"padding\": \"" + std::string(2 * limit, 'p') + "\"}\n";
    const struct {
        const char* name;
        Bytes object;
        std::string metadata;
    } cases[] = {
        {"stopped after kernel.json is in place", large_object, "{\"symbols\": [\"new\"]}\n"},
        {"stopped while kernel.json is written", good_object_, large_metadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A complete entry of an earlier build whose object is gone, as a rebuild leaves it.
        fs::remove_all(cache_);
        ASSERT_TRUE(vyx_support::write_file(object_, good_object_));
        write_text(metadata_file, "{\"symbols\": [\"old\"]}\n");
        ASSERT_TRUE(toolchain_.compile(source_, "k", {}));
        fs::remove(artifact.object);

        ASSERT_TRUE(vyx_support::write_file(object_, c.object));
        write_text(metadata_file, c.metadata);
        // The log is cleared, so the two compiler runs expected below are the stopped builder's
        // and the rebuild's.
        fs::remove(log());
        const pid_t builder = ::fork();
        if (builder == 0) {
            // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process. The zero core limit
            // keeps a core file from being written.
            const rlimit size{limit, limit};
            const rlimit core{0, 0};
            ::setrlimit(RLIMIT_CORE, &core);
            ::setrlimit(RLIMIT_FSIZE, &size);
            ::_exit(toolchain_.compile(source_, "k", {}).has_value() ? 0 : 1);
        }
        const int status = wait_for(builder);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        // The stopped builder never put an object in place.
        EXPECT_FALSE(fs::exists(fs::symlink_status(artifact.object)));

        auto rebuilt = toolchain_.compile(source_, "k", {});
        ASSERT_TRUE(rebuilt) << rebuilt.error().message();
        EXPECT_EQ(compiler_runs(), 2u) << "the stopped builder's entry was reused";
        // The rebuilt entry holds this case's object and metadata, not the earlier build's "old"
        // metadata.
        EXPECT_EQ(vyx_support::read_file(artifact.object).value(), c.object);
        EXPECT_EQ(read_text(artifact.metadata), c.metadata);
    }
}

// Entry directories do not pile up: a failed build removes its own, and the
// one a killed builder left is the one the next build of its key takes.
TEST_F(ToolchainTest, FailedAndKilledBuildsLeaveNoExtraEntryDirectories) {
    // The compiler fails, kills its caller or succeeds as the file "mode" says;
    // it is written once, so that the key stays the same.
    const fs::path mode = root_ / "mode";
    // The script's text never changes, only the "mode" file it reads, so the key stays the same
    // across the three builds.
    write_tamc("case \"$(cat '" + mode.string() + "')\" in fail) exit 1 ;; kill) kill -9 $PPID; sleep 1 ;; esac");
    const fs::path directory = toolchain_.cached_artifact(source_, {})->object.parent_path();
    // Lists the cache root. The root must exist for the listing, and it stays after a failed build
    // that removed its entry directory.
    auto entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const std::set<std::string> just_the_entry{directory.filename().string()};

    write_text(mode, "fail");
    ASSERT_FALSE(toolchain_.compile(source_, "k", {}));
    EXPECT_EQ(entries(), std::set<std::string>{}) << "a failed build keeps its directory";

    write_text(mode, "kill");
    // The builder dies in the compiler, leaving its entry directory behind.
    const int status = wait_for(start_builder(root_ / "out", root_ / "err"));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(entries(), just_the_entry);

    write_text(mode, "build");
    // The rebuild uses that same directory, so still only one entry exists, holding just the three
    // files.
    ASSERT_TRUE(toolchain_.compile(source_, "k", {}));
    EXPECT_EQ(entries(), just_the_entry);
    EXPECT_EQ(entry_files(), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
}

// Builders waiting for an entry whose first build fails and removes the
// directory: each takes the lock of a new directory in its place, so none
// builds into the removed one; every builder ends with a whole entry or the
// compiler's error.
TEST_F(ToolchainTest, BuildersWaitingOnARemovedEntryStartOverInANewOne) {
    // The first compiler run creates the marker and fails; every later run finds it and succeeds.
    // The sleep keeps the other builders waiting during the failing run.
    const fs::path failed_once = root_ / "failed-once";
    write_tamc("sleep 0.3; if [ ! -e '" + failed_once.string() + "' ]; then : > '" + failed_once.string() +
               "'; exit 1; fi");
    constexpr int builders = 6;
    std::vector<pid_t> children;
    for (int k = 0; k < builders; ++k) {
        children.push_back(start_builder(root_ / fmt::format("out{}", k), root_ / fmt::format("err{}", k)));
    }
    int built = 0;
    for (int k = 0; k < builders; ++k) {
        const int status = wait_for(children[k]);
        // Every builder must exit normally: a signal here means a builder crashed or was killed.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        built += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    // Only the builder whose compile failed reports failure; the rest end with the entry built by
    // the second run.
    EXPECT_EQ(built, builders - 1);
    // Two compiler runs: the failing first and one successful run whose entry the remaining
    // builders reuse.
    EXPECT_EQ(compiler_runs(), 2u);
    const KernelArtifact artifact = *toolchain_.cached_artifact(source_, {});
    EXPECT_EQ(vyx_support::read_file(artifact.object).value(), good_object_);
    EXPECT_EQ(entry_files(), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
}

TEST(ExitStatusText, NormalExitsSignalsAndCoreDumps) {
    // Raw wait statuses: an exit code sits in bits 8 to 15, so 1 << 8 is exit status 1.
    EXPECT_EQ(exit_status_text(0), "exit status: 0");
    EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(exit_status_text(255 << 8), "exit status: 255");
    EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(15), "signal: 15 (SIGTERM)");
    // A signal number sits in the low bits; 0x80 is the core-dump bit, shown as "(core dumped)".
    EXPECT_EQ(exit_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
    // A signal with no name is printed as its number alone.
    EXPECT_EQ(exit_status_text(SIGRTMIN + 1), "signal: " + std::to_string(SIGRTMIN + 1));
}

TEST(Run, ArgumentsAreNotInterpretedByAShell) {
    const fs::path out = fs::temp_directory_path() / ("vyx_elf_run_" + std::to_string(::getpid()));
    // The descriptor is opened with O_CLOEXEC, yet echo's output still reaches the file through
    // `run`.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Each argument reaches echo as given: the space, "$HOME" and "; false" are not expanded or
    // split.
    Command command{"/bin/echo", {"a b", "$HOME", "; false"}, fd};
    EXPECT_TRUE(run(command, "echo"));
    ::close(fd);
    EXPECT_EQ(read_text(out), "a b $HOME ; false\n");
    fs::remove(out);

    // A program that cannot be started is an I/O error rather than a tool failure.
    auto missing = run(Command{"/nonexistent/program", {}, -1}, "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ElfError::Kind::Io);
}

// Order: VYX_KERNEL_CACHE as given, then XDG_CACHE_HOME/vyx-stack/kernels,
// HOME/.cache/vyx-stack/kernels, TMPDIR/vyx-stack-kernels, and /tmp/vyx-stack-kernels when none is
// set.
TEST(KernelCacheRoot, FirstSetVariableWins) {
    ScopedEnvironment env;
    env.set("VYX_KERNEL_CACHE", "/k");
    env.set("XDG_CACHE_HOME", "/x");
    env.set("HOME", "/h");
    env.set("TMPDIR", "/t");
    EXPECT_EQ(kernel_cache_root(), fs::path("/k"));
    // Set but empty, VYX_KERNEL_CACHE still wins, as the expected empty path shows.
    env.set("VYX_KERNEL_CACHE", "");
    EXPECT_EQ(kernel_cache_root(), fs::path(""));
    env.set("VYX_KERNEL_CACHE", std::nullopt);
    EXPECT_EQ(kernel_cache_root(), fs::path("/x/vyx-stack/kernels"));
    env.set("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(kernel_cache_root(), fs::path("/h/.cache/vyx-stack/kernels"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(kernel_cache_root(), fs::path("/t/vyx-stack-kernels"));
    env.set("TMPDIR", std::nullopt);
    EXPECT_EQ(kernel_cache_root(), fs::path("/tmp/vyx-stack-kernels"));
}

TEST_F(ToolchainTest, XdgCacheHomeHoldsTheKernelsDirectory) {
    // With VYX_KERNEL_CACHE unset, the XDG directory is used, and a build creates the kernels
    // directory under it.
    env_.set("VYX_KERNEL_CACHE", std::nullopt);
    env_.set("XDG_CACHE_HOME", (root_ / "xdg").string());
    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(artifact->object.parent_path().parent_path(), root_ / "xdg/vyx-stack/kernels");
}

TEST_F(ToolchainTest, SharedTemporaryRootIsPrivate) {
    // Only TMPDIR is left set, so the shared temporary root is used.
    env_.set("VYX_KERNEL_CACHE", std::nullopt);
    env_.set("XDG_CACHE_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    env_.set("TMPDIR", (root_ / "tmp").string());
    fs::create_directories(root_ / "tmp");
    const fs::path shared = root_ / "tmp/vyx-stack-kernels";

    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(artifact->object.parent_path().parent_path(), shared);
    struct stat status;
    ASSERT_EQ(::stat(shared.c_str(), &status), 0);
    // The root and the entry directory are both created with mode 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(artifact->object.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The second compile reuses the entry, so the log keeps three lines.
    EXPECT_TRUE(toolchain_.compile(source_, "k", {}));
    EXPECT_EQ(calls().size(), 3u);

    // A root others can write into is refused, with the path in the DEBUG
    // event beside the plain system text; nothing is reused from it or built
    // in it.
    fs::permissions(shared, fs::perms::all);
    vyx_support::log::CapturingSink sink;
    // Held in an optional so that `reset` ends the capture right after the call, and only that
    // call's events are counted.
    std::optional<vyx_support::log::ScopedSink> scope(std::in_place, sink);
    auto refused = toolchain_.compile(source_, "k", {});
    scope.reset();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(refused.error().message(), "I/O error: Permission denied (os error 13)");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].level, vyx_support::log::Level::Debug);
    ASSERT_NE(sink.events[0].field("path"), nullptr);
    EXPECT_EQ(*sink.events[0].field("path"), shared.string());
    // No program ran against the refused root.
    EXPECT_EQ(calls().size(), 3u);

    // So is a symbolic link planted in its place.
    fs::permissions(shared, fs::perms::owner_all);
    fs::rename(shared, root_ / "tmp/elsewhere");
    fs::create_directory_symlink(root_ / "tmp/elsewhere", shared);
    refused = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "I/O error: Not a directory (os error 20)");
}

// A TMPDIR that does not exist yet gets its missing directories, private
// like the root itself.
TEST_F(ToolchainTest, SharedTemporaryRootGetsMissingParents) {
    env_.set("VYX_KERNEL_CACHE", std::nullopt);
    env_.set("XDG_CACHE_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    // Neither "missing" nor "missing/tmp" exists before the compile.
    env_.set("TMPDIR", (root_ / "missing/tmp").string());
    auto artifact = toolchain_.compile(source_, "k", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(artifact->object.parent_path().parent_path(), root_ / "missing/tmp/vyx-stack-kernels");
    // Each directory the build created, the TMPDIR parents included, has mode 0700.
    for (const fs::path& made : {root_ / "missing", root_ / "missing/tmp", root_ / "missing/tmp/vyx-stack-kernels"}) {
        struct stat status;
        ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(ToolchainTest, SharedTemporaryRootOwnedByAnotherUserIsRefused) {
    // Only root can hand a directory to another owner, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    env_.set("VYX_KERNEL_CACHE", std::nullopt);
    env_.set("XDG_CACHE_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    env_.set("TMPDIR", (root_ / "tmp").string());
    const fs::path shared = root_ / "tmp/vyx-stack-kernels";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::owner_all);
    // The directory is given an owner other than the effective user, while keeping mode 0700.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    auto refused = toolchain_.compile(source_, "k", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "I/O error: Permission denied (os error 13)");
    // No log file means no program ran.
    EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
