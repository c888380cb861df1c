// tam-objdump, the stand-in SDK's object-dump tool:
//   tam-objdump extract TARGET FILE      the container's ELF object, to stdout
//   tam-objdump metadata TARGET FILE     the container's JSON metadata, to stdout
//   tam-objdump disassemble TARGET FILE  a listing of a container's object (or
//                                        of a plain ELF file, e.g. the bootloader)
// Anything but a container built for TARGET is an error with exit status 1;
// a command line of another shape is a usage error, exit status 2.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "tile_sdk.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/cli.hpp"
#include "vyx_support/last_resort.hpp"

namespace {

int fail(std::string_view message) {
    fmt::print(stderr, "tam-objdump: error: {}\n", message);
    return 1;
}

int usage(std::string_view message) {
    fail(message);
    return 2;
}

int write_out(std::span<const std::uint8_t> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        return fail("cannot write standard output");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vyx_support::install_last_resort_handler();
    // --help and --version in the first position; the rest is read below.
    CLI::App app("The stand-in SDK's object-dump tool.\n", "tam-objdump");
    vyx_support::cli::describe(app, "tam-objdump {extract|metadata|disassemble} TARGET FILE");
    app.prefix_command();
    if (auto status = vyx_support::cli::parse(app, argc, argv, 1)) {
        return *status;
    }

    if (argc != 4) {
        return usage("usage: tam-objdump {extract|metadata|disassemble} TARGET FILE");
    }
    std::string_view verb = argv[1];
    std::string_view target = argv[2];
    std::string_view file = argv[3];
    if (verb != "extract" && verb != "metadata" && verb != "disassemble") {
        return usage(fmt::format("unknown command '{}'", verb));
    }
    if (target != tile_sdk::target_name) {
        return fail(fmt::format("unknown target '{}'", target));
    }
    auto bytes = vyx_support::read_file(std::string(file));
    if (!bytes) {
        return fail(fmt::format("{}: {}", file, bytes.error().message()));
    }
    auto container = tile_sdk::read_container(*bytes);
    bool plain_elf = bytes->size() >= 4 && (*bytes)[0] == 0x7F && (*bytes)[1] == 'E';
    if (!container && verb == "disassemble" && plain_elf) {
        container = tile_sdk::Container{std::string(target), std::move(*bytes), {}};
    }
    if (!container) {
        return fail(fmt::format("{}: {}", file, container.error().message()));
    }
    if (container->target != target) {
        return fail(fmt::format("{}: built for target '{}', not '{}'", file, container->target, target));
    }
    if (verb == "extract") {
        return write_out(container->object);
    }
    if (verb == "metadata") {
        return write_out({reinterpret_cast<const std::uint8_t*>(container->metadata.data()), container->metadata.size()});
    }
    auto listing = tile_sdk::disassemble_object(container->object);
    if (!listing) {
        return fail(fmt::format("{}: {}", file, listing.error().message()));
    }
    return write_out({reinterpret_cast<const std::uint8_t*>(listing->data()), listing->size()});
}
