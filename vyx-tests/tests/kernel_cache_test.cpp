// stallmark runs sharing one kernel cache: eight probes started at once on a
// fresh cache all succeed, the SDK's compiler runs once for them, the entry
// they leave is the one a lone run writes, and the compiler's chatter on its
// standard output never reaches a probe's report.
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx_support/io.hpp"
#include "vyx_support/process.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vyx_test_support::read_text;
using vyx_test_support::write_text;

class KernelCacheTest : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        config_ = dir() / "model.cfg";
        ASSERT_TRUE(vyx_support::write_file(config_, vyx_test_support::configuration_image({{0x1000, 0x55}})));
        // An SDK whose compiler logs every run and says something on its
        // standard output before handing over to the stand-in compiler.
        const fs::path real = fs::path(VYX_BINARY_DIR) / "sdk";
        sdk_ = dir() / "sdk";
        fs::create_directories(sdk_ / "bin");
        fs::create_directory_symlink(real / "bin" / "vyx", sdk_ / "bin" / "vyx");
        fs::create_symlink(real / "bin" / "tam-objdump", sdk_ / "bin" / "tam-objdump");
        write_text(sdk_ / "bin" / "tamc", "#!/bin/sh\n"
                                          "echo run >> '" + compiler_log().string() + "'\n"
                                          "echo 'compiler chatter'\n"
                                          "exec '" + (real / "bin" / "tamc").string() + "' \"$@\"\n");
        fs::permissions(sdk_ / "bin" / "tamc", fs::perms::owner_all);
    }

    fs::path compiler_log() const { return dir() / "tamc-runs.log"; }
    std::size_t compiler_runs() const {
        const std::string log = read_text(compiler_log());
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    // Starts `count` probes at once on the cache `cache`, from the source
    // tree, and waits for all of them.
    std::vector<vyx_support::ProcessResult> run_probes(int count, const fs::path& cache) {
        std::vector<vyx_support::ProcessResult> results(count);
        std::vector<std::thread> threads;
        for (int k = 0; k < count; ++k) {
            threads.emplace_back([&, k] {
                vyx_support::ProcessRequest request;
                request.program = fs::path(VYX_BINARY_DIR) / "bin" / "stallmark";
                request.arguments = {config_.string(), sdk_.string()};
                request.input = vyx_support::StreamTarget::discard();
                request.output = vyx_support::StreamTarget::capture();
                request.error = vyx_support::StreamTarget::capture();
                request.working_directory = VYX_SOURCE_DIR;
                request.environment = {{"VYX_DEVICE", "sim"}, {"VYX_KERNEL_CACHE", cache.string()}, {"VYX_LOG", std::nullopt}};
                request.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
                auto result = vyx_support::run_process(request);
                if (result) {
                    results[k] = std::move(*result);
                } else {
                    results[k].err = result.error().message();
                    results[k].wait_status = -1;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return results;
    }

    // The one entry of a cache: its directory's file names and contents.
    static std::map<std::string, vyx_support::Bytes> entry_of(const fs::path& cache) {
        std::map<std::string, vyx_support::Bytes> files;
        std::vector<fs::path> keys;
        for (const auto& key : fs::directory_iterator(cache)) {
            keys.push_back(key.path());
        }
        EXPECT_EQ(keys.size(), 1u);
        if (keys.size() == 1) {
            for (const auto& file : fs::directory_iterator(keys.front())) {
                files[keys.front().filename().string() + "/" + file.path().filename().string()] =
                    vyx_support::read_file(file.path()).value();
            }
        }
        return files;
    }

    fs::path config_;
    fs::path sdk_;
};

TEST_F(KernelCacheTest, ProbesStartedTogetherShareOneBuild) {
    const std::regex report("tile=0 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0\n");
    auto serial = run_probes(1, dir() / "serial-cache");
    ASSERT_TRUE(serial[0].succeeded()) << serial[0].err;
    const auto expected_entry = entry_of(dir() / "serial-cache");
    ASSERT_EQ(expected_entry.size(), 3u);

    constexpr int rounds = 3;
    constexpr int probes = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::size_t runs_before = compiler_runs();
        const fs::path cache = dir() / fmt::format("cache-{}", round);
        auto results = run_probes(probes, cache);
        int chatter = 0;
        for (const auto& result : results) {
            EXPECT_TRUE(result.succeeded()) << result.status_text() << "\n" << result.err;
            EXPECT_TRUE(std::regex_match(result.out, report)) << result.out;
            chatter += result.err.find("compiler chatter\n") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(compiler_runs(), runs_before + 1);
        EXPECT_EQ(chatter, 1);
        EXPECT_EQ(entry_of(cache), expected_entry);
    }
}

}  // namespace
