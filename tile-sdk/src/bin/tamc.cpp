// tamc, the stand-in SDK's tile assembler:
//   tamc --target vyx21 [-O...] SOURCE -o OUT
// assembles SOURCE into a container (ELF object plus metadata) at OUT.
// Every failure is one GNU-style diagnostic: exit status 2 for a command line
// that is incomplete or malformed, 1 for everything else; the output is
// written to a temporary file and renamed into place only on success, so a
// failed run never leaves an output file behind.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "tile_sdk.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/cli.hpp"
#include "vyx_support/last_resort.hpp"

namespace {

int fail(std::string_view where, std::string_view message) {
    fmt::print(stderr, "{}: error: {}\n", where, message);
    return 1;
}

// A command line that cannot be read as one: the usage exit status.
int usage(std::string_view message) {
    fail("tamc", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vyx_support::install_last_resort_handler();
    // --help and --version in the first position; the rest is read below.
    CLI::App app("The stand-in SDK's tile assembler.\n", "tamc");
    vyx_support::cli::describe(app, "tamc --target vyx21 [-O...] SOURCE -o OUT");
    app.prefix_command();
    if (auto status = vyx_support::cli::parse(app, argc, argv, 1)) {
        return *status;
    }

    std::optional<std::string> target;
    std::optional<std::string> source;
    std::optional<std::string> output;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--target" || arg == "-o") {
            if (i + 1 >= argc) {
                return usage(fmt::format("missing argument after '{}'", arg));
            }
            (arg == "-o" ? output : target) = argv[++i];
        } else if (arg.starts_with("--target=")) {
            target = std::string(arg.substr(9));
        } else if (arg.starts_with("-O")) {
            // Optimisation levels change nothing for hand-written assembly.
        } else if (arg.starts_with("-") && arg != "-") {
            return fail("tamc", fmt::format("unknown flag '{}'", arg));
        } else if (source) {
            return usage(fmt::format("more than one source file ('{}' and '{}')", *source, arg));
        } else {
            source = std::string(arg);
        }
    }
    if (!target) {
        return usage("no target given (--target vyx21)");
    }
    if (*target != tile_sdk::target_name) {
        return fail("tamc", fmt::format("unknown target '{}'", *target));
    }
    if (!source) {
        return usage("no source file given");
    }
    if (!output) {
        return usage("no output file given (-o OUT)");
    }
    auto text = vyx_support::read_file(*source);
    if (!text) {
        return fail(*source, fmt::format("cannot read source: {}", text.error().message()));
    }
    auto object = tile_sdk::assemble({reinterpret_cast<const char*>(text->data()), text->size()});
    if (!object) {
        return fail(fmt::format("{}:{}", *source, object.error().line), object.error().message);
    }
    auto elf = tile_sdk::write_relocatable(*object);
    if (!elf) {
        return fail(*source, elf.error().message());
    }
    auto container = tile_sdk::write_container(
        {std::string(tile_sdk::target_name), std::move(*elf), tile_sdk::metadata_json(*object, *source)});

    std::filesystem::path out(*output);
    std::filesystem::path temporary = out;
    temporary += fmt::format(".tamc-{}.tmp", ::getpid());
    if (auto written = vyx_support::write_file(temporary, container); !written) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(*output, fmt::format("cannot write output: {}", written.error().message()));
    }
    std::error_code ec;
    std::filesystem::rename(temporary, out, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(*output, fmt::format("cannot write output: {}", ec.message()));
    }
    return 0;
}
