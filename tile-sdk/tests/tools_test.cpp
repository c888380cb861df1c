// The real SDK programs of the build's SDK directory, run on sources written
// into a temporary directory: the static runtime assembles into an object
// with every root symbol, relocations survive into the ELF file, errors are
// located diagnostics with exit status 1 and no output, and the bootloader
// file is a valid single-segment executable.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <elf.h>
#include <fmt/format.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include "tile_isa.hpp"
#include "tile_sdk.hpp"
#include "vyx_support/io.hpp"

namespace {

namespace fs = std::filesystem;

// status is the program's exit code, or -1 when it did not exit normally; out and err are the full
// stdout and stderr text.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Reads the file as binary; if the file cannot be opened, the result is empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        sdk_ = fs::path(TILE_SDK_TEST_SDK_DIR);
        repo_ = fs::path(TILE_SDK_TEST_SOURCE_DIR);
        // The directory name holds the process id and test name so concurrent runs and tests do
        // not share files. It is removed first to clear anything left over.
        dir_ = fs::temp_directory_path() /
               fmt::format("tile_sdk_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(std::string_view name, std::string_view text) {
        fs::path p = dir_ / name;
        // The temporary ofstream is flushed and closed at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Runs an SDK program with arguments (quoted for the shell).
    ToolRun run(std::string_view program, const std::vector<std::string>& args) {
        // Each argument is wrapped in single quotes so paths with spaces reach the program as one
        // argument.
        std::string command = "'" + (sdk_ / "bin" / program).string() + "'";
        for (const std::string& a : args) {
            command += " '" + a + "'";
        }
        // Output goes to dir_/stdout and dir_/stderr, overwritten on each run. That is why those
        // two files always sit in dir_ after a run.
        command += fmt::format(" >'{}' 2>'{}'", (dir_ / "stdout").string(), (dir_ / "stderr").string());
        int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir_ / "stdout"), read_text(dir_ / "stderr")};
    }

    // Every tamc call in these tests uses target vyx21 and -O2; CommandLineErrors calls run
    // directly to vary them.
    ToolRun tamc(const fs::path& source, const fs::path& out) {
        return run("tamc", {"--target", "vyx21", "-O2", source.string(), "-o", out.string()});
    }

    fs::path sdk_;
    fs::path repo_;
    fs::path dir_;
};

// What the tests read back from an ELF object through libelf.
struct ElfView {
    GElf_Ehdr header{};
    // Unnamed symbols are skipped and a later duplicate name overwrites an earlier one.
    std::map<std::string, GElf_Sym> symbols;
    struct Reloc {
        std::string section;
        std::uint64_t offset;
        std::uint32_t type;
        std::string symbol;
        std::int64_t addend;
    };
    // Relocations are kept in section order, then entry order within each relocation section.
    std::vector<Reloc> relocs;
    std::vector<GElf_Phdr> segments;
};

// bytes is owned here and outlives elf, which is ended before the function returns.
ElfView read_elf(std::string bytes) {
    // libelf needs its version set before elf_memory or any other call.
    elf_version(EV_CURRENT);
    ElfView view;
    Elf* elf = elf_memory(bytes.data(), bytes.size());
    // EXPECT rather than ASSERT because the function returns a value; on failure the caller gets
    // an empty view.
    EXPECT_NE(elf, nullptr);
    if (elf == nullptr) {
        return view;
    }
    gelf_getehdr(elf, &view.header);
    std::size_t phnum = 0;
    elf_getphdrnum(elf, &phnum);
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        gelf_getphdr(elf, static_cast<int>(i), &ph);
        view.segments.push_back(ph);
    }
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    std::vector<std::string> names;
    Elf_Data* symdata = nullptr;
    std::size_t strndx = 0;
    // First pass: names keeps every symbol-table entry by index, empty names included, so the
    // relocation pass can map symbol indexes back to names.
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr h;
        gelf_getshdr(scn, &h);
        if (h.sh_type == SHT_SYMTAB) {
            symdata = elf_getdata(scn, nullptr);
            strndx = h.sh_link;
            // The entry count is the section size divided by the entry size.
            for (std::size_t i = 0; i < h.sh_size / h.sh_entsize; ++i) {
                GElf_Sym sym;
                gelf_getsym(symdata, static_cast<int>(i), &sym);
                std::string name = elf_strptr(elf, strndx, sym.st_name);
                names.push_back(name);
                if (!name.empty()) {
                    view.symbols[name] = sym;
                }
            }
        }
    }
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr h;
        gelf_getshdr(scn, &h);
        if (h.sh_type != SHT_RELA) {
            continue;
        }
        Elf_Data* data = elf_getdata(scn, nullptr);
        GElf_Shdr target;
        // For a SHT_RELA section, sh_info is the index of the section its entries apply to.
        gelf_getshdr(elf_getscn(elf, h.sh_info), &target);
        for (std::size_t i = 0; i < h.sh_size / h.sh_entsize; ++i) {
            GElf_Rela r;
            gelf_getrela(data, static_cast<int>(i), &r);
            // Symbol index 0 means no symbol, reported as an empty name, as for absolute targets.
            std::size_t sym = GELF_R_SYM(r.r_info);
            view.relocs.push_back({elf_strptr(elf, shstrndx, target.sh_name), r.r_offset,
                                   static_cast<std::uint32_t>(GELF_R_TYPE(r.r_info)), sym ? names.at(sym) : "",
                                   r.r_addend});
        }
    }
    // All names have already been copied into std::string, so ending elf here leaves the view
    // intact.
    elf_end(elf);
    return view;
}

TEST_F(Tools, StaticRuntimeDefinesEveryRootSymbol) {
    fs::path gp = dir_ / "kernel.gp";
    ToolRun compiled = tamc(repo_ / "device" / "static_runtime.S", gp);
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_EQ(compiled.err, "");
    // extract writes the ELF object inside the container to stdout, which read_elf parses
    // directly.
    ToolRun extracted = run("tam-objdump", {"extract", "vyx21", gp.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    ElfView elf = read_elf(extracted.out);
    EXPECT_EQ(elf.header.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(elf.header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(elf.header.e_type, ET_REL);
    EXPECT_EQ(elf.header.e_machine, 248);
    // The ten entry points must each be a defined, global, function-typed symbol with a non-zero
    // size.
    for (std::string_view name :
         {"vyx_stack_static_start", "vyx_stack_static_complete", "vyx_stack_static_worker_barrier",
          "vyx_stack_static_stallmark", "vyx_stack_static_host_run", "vyx_stack_static_repeat_call",
          "vyx_stack_static_sample_cycle", "vyx_stack_static_copy_u16", "vyx_stack_static_patch_word",
          "vyx_stack_static_patch_row"}) {
        ASSERT_TRUE(elf.symbols.contains(std::string(name))) << name;
        const GElf_Sym& sym = elf.symbols.at(std::string(name));
        EXPECT_EQ(GELF_ST_BIND(sym.st_info), STB_GLOBAL) << name;
        EXPECT_EQ(GELF_ST_TYPE(sym.st_info), STT_FUNC) << name;
        EXPECT_NE(sym.st_shndx, SHN_UNDEF) << name;
        EXPECT_GT(sym.st_size, 0u) << name;
    }
    // These two are only referenced, so they must be present but undefined.
    for (std::string_view name : {"vyx_stack_static_program", "vyx_stack_static_completion"}) {
        ASSERT_TRUE(elf.symbols.contains(std::string(name))) << name;
        EXPECT_EQ(elf.symbols.at(std::string(name)).st_shndx, SHN_UNDEF) << name;
    }
    for (const auto& r : elf.relocs) {
        EXPECT_TRUE(r.type == 3 || r.type == 8) << r.type;
    }

    ToolRun metadata = run("tam-objdump", {"metadata", "vyx21", gp.string()});
    ASSERT_EQ(metadata.status, 0) << metadata.err;
    // The metadata output is checked by substrings for the target, the .text section, a symbol's
    // section and the relocation types.
    EXPECT_NE(metadata.out.find("\"target\": \"vyx21\""), std::string::npos);
    EXPECT_NE(metadata.out.find("{\"name\": \".text\", \"size\": "), std::string::npos);
    EXPECT_NE(metadata.out.find("{\"name\": \"vyx_stack_static_stallmark\", \"section\": \".text\""),
              std::string::npos);
    EXPECT_NE(metadata.out.find("\"relocation_types\": [3, 8]"), std::string::npos);

    ToolRun listing = run("tam-objdump", {"disassemble", "vyx21", gp.string()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // A symbol label is followed by lines of offset, word and mnemonic; relocations are annotated
    // as "; reloc TYPE SYMBOL".
    EXPECT_NE(listing.out.find("vyx_stack_static_stallmark:\n  000024: 50000002  trap 2\n"), std::string::npos)
        << listing.out;
    EXPECT_NE(listing.out.find("sync 12"), std::string::npos);
    EXPECT_NE(listing.out.find("halt"), std::string::npos);
    EXPECT_NE(listing.out.find("; reloc 8 vyx_stack_static_program"), std::string::npos);
}

TEST_F(Tools, RelocationsReachTheObjectFile) {
    // These are the same operand shapes as the in-process relocation test, checked in the ELF
    // file. In .data, .word is at 0, .half at 4 and .byte at 6. ".byte 0" fills offset 7 so .quad
    // starts at 8. The two .reloc lines come after them in source order.
    fs::path source = write("fixture.S",
                            "        .text\n"
                            "        .global f\n"
                            "f:      setzi r2, ext+8\n"
                            "        call r10, ext\n"
                            ".Lloop: brz r0, .Lloop\n"
                            "        bnz r0, f\n"
                            "        .data\n"
                            "        .word ext-4\n"
                            "        .half ext\n"
                            "        .byte ext\n"
                            "        .byte 0\n"
                            "        .quad ext\n"
                            "        .reloc 0, 17, ext+3\n"
                            "        .reloc 4, 6, 0x4c010\n");
    ToolRun compiled = tamc(source, dir_ / "f.gp");
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    ElfView elf = read_elf(run("tam-objdump", {"extract", "vyx21", (dir_ / "f.gp").string()}).out);
    struct Expected {
        std::string section;
        std::uint64_t offset;
        std::uint32_t type;
        std::string symbol;
        std::int64_t addend;
    };
    std::vector<Expected> expected = {
        {".text", 0, 3, "ext", 8},  {".text", 4, 8, "ext", 0}, {".text", 8, 8, "", 8},  // section symbol
        {".text", 12, 8, "f", 0},   {".data", 0, 4, "ext", -4}, {".data", 4, 2, "ext", 0},
        {".data", 6, 1, "ext", 0},  {".data", 8, 5, "ext", 0},  {".data", 0, 17, "ext", 3},
        {".data", 4, 6, "", 0x4c010},
    };
    ASSERT_EQ(elf.relocs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(elf.relocs[i].section, expected[i].section) << i;
        EXPECT_EQ(elf.relocs[i].offset, expected[i].offset) << i;
        EXPECT_EQ(elf.relocs[i].type, expected[i].type) << i;
        EXPECT_EQ(elf.relocs[i].symbol, expected[i].symbol) << i;
        EXPECT_EQ(elf.relocs[i].addend, expected[i].addend) << i;
    }
    // ext is never defined, yet it is written as a global undefined symbol.
    EXPECT_EQ(GELF_ST_BIND(elf.symbols.at("ext").st_info), STB_GLOBAL);
    EXPECT_EQ(elf.symbols.at("ext").st_shndx, SHN_UNDEF);
}

// Every bad source must exit with status 1. stderr must read "PATH:LINE: error: MESSAGE" and no
// output file may appear.
TEST_F(Tools, SourceErrorsAreDiagnosticsWithoutOutput) {
    struct Case {
        std::string_view source;
        std::string_view diagnostic;  // after "FILE:"
    };
    Case cases[] = {
        {"halt\nfrob r1\n", "2: error: unknown instruction 'frob'\n"},
        {"setzi r0, 0x100000\n", "1: error: setzi operand 2 out of range\n"},
        {"halt\nbrz r0, .Lmissing\n", "2: error: undefined local label .Lmissing\n"},
        {"a: halt\na: halt\n", "2: error: duplicate symbol a\n"},
        {"\n.bogus 1\n", "2: error: unknown directive '.bogus'\n"},
    };
    for (const Case& c : cases) {
        // bad.S is rewritten for each case, so the directory count below stays at three.
        fs::path source = write("bad.S", c.source);
        fs::path out = dir_ / "bad.gp";
        ToolRun r = tamc(source, out);
        EXPECT_EQ(r.status, 1) << c.source;
        EXPECT_EQ(r.err, source.string() + ":" + std::string(c.diagnostic));
        EXPECT_FALSE(fs::exists(out)) << c.source;
        // The three files are bad.S plus the stdout and stderr files from run; any partial or
        // temporary output would raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 3)
            << "only bad.S, stdout and stderr";
    }
}

TEST_F(Tools, CommandLineErrors) {
    fs::path source = write("ok.S", "halt\n");
    fs::path out = dir_ / "ok.gp";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;  // 2: the command line is incomplete or malformed
    };
    // A missing source file is reported with its path as prefix, like source diagnostics, and
    // exits with status 1.
    Case cases[] = {
        {{"--target", "vyx99", source.string(), "-o", out.string()}, "tamc: error: unknown target 'vyx99'\n", 1},
        {{"--target", "vyx21", "-fancy", source.string(), "-o", out.string()}, "tamc: error: unknown flag '-fancy'\n", 1},
        {{"--target", "vyx21", source.string()}, "tamc: error: no output file given (-o OUT)\n", 2},
        {{source.string(), "-o", out.string()}, "tamc: error: no target given (--target vyx21)\n", 2},
        {{"--target", "vyx21", source.string(), "-o"}, "tamc: error: missing argument after '-o'\n", 2},
        {{"--target", "vyx21", source.string(), source.string(), "-o", out.string()},
         "tamc: error: more than one source file ('" + source.string() + "' and '" + source.string() + "')\n", 2},
        {{"--target", "vyx21", (dir_ / "missing.S").string(), "-o", out.string()},
         (dir_ / "missing.S").string() + ": error: cannot read source: No such file or directory (os error 2)\n", 1},
    };
    for (const Case& c : cases) {
        ToolRun r = run("tamc", c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        // No case may create the output file, even when the target and source are valid.
        EXPECT_FALSE(fs::exists(out));
    }
    // Optimisation flags at any position are accepted.
    ToolRun ok = run("tamc", {"-Os", "--target", "vyx21", source.string(), "-O0", "-o", out.string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(Tools, ObjdumpRejectsOtherFilesAndTargets) {
    fs::path source = write("ok.S", "halt\n");
    fs::path gp = dir_ / "ok.gp";
    ASSERT_EQ(tamc(source, gp).status, 0);
    // The container for target vyx20 is written directly, since tamc only builds vyx21.
    auto other = tile_sdk::write_container({"vyx20", {1, 2, 3}, "{}"});
    ASSERT_TRUE(vyx_support::write_file(dir_ / "other.gp", other));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    Case cases[] = {
        {{"extract", "vyx21", source.string()}, source.string() + ": not a tamc container"},
        {{"metadata", "vyx21", source.string()}, source.string() + ": not a tamc container"},
        {{"extract", "vyx20", gp.string()}, "unknown target 'vyx20'"},
        {{"extract", "vyx21", (dir_ / "other.gp").string()},
         (dir_ / "other.gp").string() + ": built for target 'vyx20', not 'vyx21'"},
        {{"extract", "vyx21", (dir_ / "none").string()},
         (dir_ / "none").string() + ": No such file or directory (os error 2)"},
        {{"strip", "vyx21", gp.string()}, "unknown command 'strip'"},
        {{"extract", "vyx21"}, "usage: tam-objdump {extract|metadata|disassemble} TARGET FILE"},
    };
    for (const Case& c : cases) {
        ToolRun r = run("tam-objdump", c.args);
        // A command line of another shape is a usage error.
        const bool usage = c.args.size() != 3 || c.args[0] == "strip";
        EXPECT_EQ(r.status, usage ? 2 : 1) << c.err;
        // Every error has the "tam-objdump: error: " prefix and nothing may reach stdout.
        EXPECT_EQ(r.err, "tam-objdump: error: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Tools, BootloaderIsOneValidSegmentAtItsBase) {
    std::string bytes = read_text(sdk_ / "bin" / "vyx" / "tile_bootloader_cc_vyx21.elf");
    ElfView elf = read_elf(bytes);
    EXPECT_EQ(elf.header.e_type, ET_EXEC);
    EXPECT_EQ(elf.header.e_machine, 248);
    EXPECT_EQ(elf.header.e_entry, tile_isa::bootloader_entry);
    std::vector<GElf_Phdr> loads;
    // Only PT_LOAD segments count toward the single-segment rule.
    std::ranges::copy_if(elf.segments, std::back_inserter(loads), [](const GElf_Phdr& p) { return p.p_type == PT_LOAD; });
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].p_vaddr, 0x4C000u);
    EXPECT_LE(loads[0].p_filesz, 4096u);
    // Equal memory and file sizes mean the segment has no zero-filled tail.
    EXPECT_EQ(loads[0].p_memsz, loads[0].p_filesz);
    // Installed as the autoloader does it: padded with zeros to 1024 bytes.
    std::vector<std::uint8_t> installed(bytes.begin() + static_cast<std::ptrdiff_t>(loads[0].p_offset),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(loads[0].p_offset + loads[0].p_filesz));
    // Rounds up to the next multiple of 1024: 600 bytes become 1024 and 1025 become 2048.
    installed.resize((installed.size() + 1023) / 1024 * 1024, 0);
    EXPECT_TRUE(tile_isa::is_valid_bootloader(installed));
    // Flipping one bit of byte 20 must make validation fail, so the check covers that byte.
    installed[20] ^= 0x40;
    EXPECT_FALSE(tile_isa::is_valid_bootloader(installed));
}

}  // namespace
