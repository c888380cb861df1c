// Runtime calls: host phases, cycle samples and exchange patches.
#include "test_support.hpp"

namespace vyx_codegen {
namespace {

using test::invalid_error;

// Each routine at an address whose call word is easy to read back.
const SymbolMap runtime = {
    {"vyx_stack_static_host_run", 0x4C100},   {"vyx_stack_static_repeat_call", 0x4C140},
    {"vyx_stack_static_sample_cycle", 0x4C200}, {"vyx_stack_static_patch_word", 0x4C300},
    {"vyx_stack_static_patch_row", 0x4C340},
};

// Copies the full runtime table and drops one name, so a test can check which lookup fails.
// Erasing a name that is not in the table leaves the copy whole.
SymbolMap without(std::string_view name) {
    SymbolMap symbols = runtime;
    symbols.erase(std::string(name));
    return symbols;
}

// On success the lookup returns the mapped address. On a miss the error names the symbol, and
// message() adds the prefix "invalid tile program: " in front of it.
TEST(Symbol, MissingNameIsNamed) {
    EXPECT_EQ(symbol(runtime, "vyx_stack_static_host_run").value(), 0x4C100u);
    const auto missing = symbol(runtime, "vyx_stack_static_nothing");
    EXPECT_EQ(missing.error(), invalid_error("missing runtime symbol vyx_stack_static_nothing"));
    EXPECT_EQ(missing.error().message(), "invalid tile program: missing runtime symbol vyx_stack_static_nothing");
}

// A cycle sample for a given address emits exactly two words. The second call has the sampler
// removed and must fail with the missing-symbol error for that routine.
TEST(CycleSample, LoadsTheAddressAndCallsTheSampler) {
    TileCode code;
    ASSERT_TRUE(emit_cycle_sample(code, runtime, 0x4C100).has_value());
    EXPECT_WORDS(code.words, 0x1924C100, 0x18A13080);
    EXPECT_EQ(emit_cycle_sample(code, without("vyx_stack_static_sample_cycle"), 0x4C100).error(),
              invalid_error("missing runtime symbol vyx_stack_static_sample_cycle"));
}

// With no phases, nothing is emitted and no routine is looked up, so even an empty symbol table
// succeeds.
TEST(HostPhases, EmptyListNeedsNoRoutines) {
    TileCode code;
    EXPECT_TRUE(emit_host_phases(code, SymbolMap{}, {}).has_value());
    EXPECT_TRUE(code.words.empty());
}

// Neighbouring active phases merge when they share an address, and the group keeps the first
// member's run table (0x60000, not 0x61000). Neighbouring inactive phases merge even at different
// addresses (0x1 and 0x2), and the group takes the first address. Each group emits a count, then
// its table and address when active, then a call.
TEST(HostPhases, GroupsByActivityAndAddress) {
    const std::vector<HostPhase> phases = {
        {0x50000, true, 0x60000}, {0x50000, true, 0x61000}, {0x50100, true, 0x62000},
        {0x1, false, std::nullopt}, {0x2, false, std::nullopt},
    };
    TileCode code;
    ASSERT_TRUE(emit_host_phases(code, runtime, phases).has_value());
    EXPECT_WORDS(code.words,
                 // host runner (2, 0x60000, 0x50000)
                 0x19200002, 0x19360000, 0x19450000, 0x18913040,
                 // host runner (1, 0x62000, 0x50100)
                 0x19200001, 0x19362000, 0x19450100, 0x18913040,
                 // repeat routine (2, 0x1)
                 0x19200002, 0x19300001, 0x18913050);
}

// Only neighbours are joined. The two identical active phases are split by the inactive one, so
// three groups of count 1 come out, and the inactive group loads its own address 0x50000.
TEST(HostPhases, ActiveAndInactiveNeverShareAGroup) {
    const std::vector<HostPhase> phases = {{0x50000, true, 0x60000}, {0x50000, false, std::nullopt},
                                           {0x50000, true, 0x60000}};
    TileCode code;
    ASSERT_TRUE(emit_host_phases(code, runtime, phases).has_value());
    EXPECT_WORDS(code.words, 0x19200001, 0x19360000, 0x19450000, 0x18913040,  //
                 0x19200001, 0x19350000, 0x18913050,                          //
                 0x19200001, 0x19360000, 0x19450000, 0x18913040);
}

// An all-inactive list needs only the repeat routine, and an all-active list needs only the host
// runner. A mixed list resolves both before emitting anything, so an empty table reports the
// repeat routine even though the active phase is listed first.
TEST(HostPhases, LooksUpOnlyTheRoutinesItNeeds) {
    const std::vector<HostPhase> inactive = {{0x1, false, std::nullopt}};
    const std::vector<HostPhase> active = {{0x50000, true, 0x60000}};
    const std::vector<HostPhase> mixed = {{0x50000, true, 0x60000}, {0x1, false, std::nullopt}};
    // The same code buffer is reused across these calls; only the results are checked, never the
    // emitted words.
    TileCode code;
    EXPECT_TRUE(emit_host_phases(code, without("vyx_stack_static_host_run"), inactive).has_value());
    EXPECT_TRUE(emit_host_phases(code, without("vyx_stack_static_repeat_call"), active).has_value());
    // The repeat routine is looked up first.
    EXPECT_EQ(emit_host_phases(code, SymbolMap{}, mixed).error(),
              invalid_error("missing runtime symbol vyx_stack_static_repeat_call"));
    EXPECT_EQ(emit_host_phases(code, without("vyx_stack_static_host_run"), mixed).error(),
              invalid_error("missing runtime symbol vyx_stack_static_host_run"));
}

// An active phase without a run table is rejected with its own message, even though every routine
// is present.
TEST(HostPhases, ActivePhaseNeedsARunTable) {
    const std::vector<HostPhase> phases = {{0x50000, true, std::nullopt}};
    TileCode code;
    EXPECT_EQ(emit_host_phases(code, runtime, phases).error(), invalid_error("active host phase has no run table"));
}

// Builds an active exchange step at program_address with one repeat patch at word_offset. As the
// overflow cases below show, the offset is scaled by four bytes and added to the program address.
ExchangeStep patched_exchange(std::uint32_t program_address, std::uint32_t word_offset) {
    ExchangeStep e;
    e.active = true;
    e.program = {program_address, {0x0, 0x43A00000}};
    e.repeat_patches = {{word_offset, {0x5A000, {1, 2}}}};
    return e;
}

// Each repeat patch yields its own five-word call, in list order, and each call carries the repeat
// count passed in (2). The appended patch sits at offset 0 and the first at offset 1, so their
// address words differ by 4.
TEST(ExchangePatches, OneCallPerPatchWithTheRepeatCounter) {
    ExchangeStep e = patched_exchange(0x5D000, 1);
    e.repeat_patches.push_back({0, {0x5A100, {3, 4}}});
    TileCode code;
    ASSERT_TRUE(emit_exchange_patches(code, e, 2, runtime).has_value());
    EXPECT_WORDS(code.words, 0x1925D004, 0x1935A000, 0x01B4F000, 0x19500002, 0x189130C0,  //
                 0x1925D000, 0x1935A100, 0x01B4F000, 0x19500002, 0x189130C0);
}

// Offset 0x40000000 words is 2^32 bytes, which overflows before any address is formed. 0xFFFFFFF0
// plus 4*4 reaches 2^32 and overflows the address, while 0xFFFFFFF0 plus 3*4 = 0xFFFFFFFC still
// fits.
TEST(ExchangePatches, OffsetAndAddressOverflow) {
    TileCode code;
    EXPECT_EQ(emit_exchange_patches(code, patched_exchange(0, 0x40000000), 2, runtime).error(),
              invalid_error("exchange patch offset overflow"));
    EXPECT_EQ(emit_exchange_patches(code, patched_exchange(0xFFFFFFF0, 4), 2, runtime).error(),
              invalid_error("exchange patch address overflow"));
    EXPECT_TRUE(emit_exchange_patches(code, patched_exchange(0xFFFFFFF0, 3), 2, runtime).has_value());
    // The routine is looked up before any patch is looked at.
    EXPECT_EQ(emit_exchange_patches(code, patched_exchange(0, 0x40000000), 2, without("vyx_stack_static_patch_word"))
                  .error(),
              invalid_error("missing runtime symbol vyx_stack_static_patch_word"));
}

// A setup patch emits one five-word call carrying the program address, both row addresses and a
// count. Both rows here have three entries.
TEST(ExchangeSetupPatch, LoadsProgramRowsAndCount) {
    ExchangeStep e = patched_exchange(0x5D000, 0);
    const ExchangeSetupPatch patch{{0x5B000, {0, 1, 2}}, {0x5C000, {7, 8, 9}}};
    TileCode code;
    ASSERT_TRUE(emit_exchange_setup_patch(code, e, patch, runtime).has_value());
    EXPECT_WORDS(code.words, 0x1925D000, 0x1935B000, 0x1945C000, 0x19500003, 0x189130D0);
    EXPECT_EQ(emit_exchange_setup_patch(code, e, patch, without("vyx_stack_static_patch_row")).error(),
              invalid_error("missing runtime symbol vyx_stack_static_patch_row"));
}

}  // namespace
}  // namespace vyx_codegen
