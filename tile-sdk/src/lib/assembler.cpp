// The tile assembler: one pass over the source builds the sections and the
// symbol definitions, recording every symbol operand as a pending relocation;
// a final pass resolves those against the definitions (".L" labels become
// section-relative, other unknown names become undefined globals). The
// instruction words come from the tile_isa table, never built here.
#include <algorithm>
#include <charconv>
#include <map>

#include <elf.h>
#include <fmt/format.h>

#include "tile_isa.hpp"
#include "tile_sdk.hpp"
#include "vyx_elf/reloc_types.hpp"

namespace tile_sdk {
namespace {

// Relocation types the assembler emits for symbol operands.
constexpr std::uint32_t reloc_byte = vyx_elf::R_VYX_8;
// Each constant names the relocation type recorded for a symbol operand of one width or
// instruction field: the data directives use the byte, half, word and dword types, and
// instructions use the imm20 and target19 types.
constexpr std::uint32_t reloc_half = vyx_elf::R_VYX_16;
constexpr std::uint32_t reloc_imm20 = vyx_elf::R_VYX_IMM20;
constexpr std::uint32_t reloc_word = vyx_elf::R_VYX_32;
constexpr std::uint32_t reloc_dword = vyx_elf::R_VYX_64;
constexpr std::uint32_t reloc_target19 = vyx_elf::R_VYX_TARGET19;

// 16 << 20 is 16,777,216 bytes (16 MiB), the largest size grow lets any one section reach.
constexpr std::uint64_t max_section_bytes = 16 << 20;

// The sign is checked before the cast, so a negative number from .reloc is rejected instead of
// wrapping to a huge unsigned type.
bool is_supported_reloc(std::int64_t type) {
    return type >= 0 && vyx_elf::is_vyx_relocation(static_cast<std::uint64_t>(type));
}

// '.', '$' and '_' may start a name, so directive-like and ".L" names are identifiers; digits may
// only follow the first character.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }
bool is_ident_char(char c) { return is_ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// "buf", ".L1" and "$x" pass; "1abc", "a-b" and the empty string fail.
bool is_identifier(std::string_view s) {
    return !s.empty() && is_ident_start(s[0]) && std::ranges::all_of(s, is_ident_char);
}

// Whitespace includes '\r', so lines ending in CRLF lose the carriage return here.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// The line without its comment ("#", ";" or "//" outside double quotes).
std::string_view strip_comment(std::string_view line) {
    // Each double quote toggles the quoted state, so a comment character between quotes is kept.
    // For example "  .byte 1 ; x" becomes "  .byte 1 ".
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '#' || c == ';' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/'))) {
            return line.substr(0, i);
        }
    }
    return line;
}

// A comma inside double quotes does not split. Empty operands are kept: "a,,b" gives three
// operands with an empty middle one, and a trailing comma gives an empty last one. Blank text
// gives none.
std::vector<std::string_view> split_operands(std::string_view text) {
    std::vector<std::string_view> out;
    text = trim(text);
    if (text.empty()) {
        return out;
    }
    bool quoted = false;
    std::size_t start = 0;
    // The loop runs to i == size so the last operand is flushed without needing a final comma.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') {
            quoted = !quoted;
        }
        if (i == text.size() || (!quoted && text[i] == ',')) {
            out.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

// Accepts an optional sign, then decimal, "0x" hex or "0b" binary. The prefix is taken only when a
// digit follows it, so a bare "0x" is read as decimal and fails. For example "-0x10" gives -16,
// while "--5" fails because from_chars takes no sign.
std::optional<std::int64_t> parse_number(std::string_view s) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // The whole text must be consumed. The 2^62 cap keeps the cast to int64_t and the negation
    // inside range.
    if (ec != std::errc{} || end != s.data() + s.size() || magnitude > (std::uint64_t{1} << 62)) {
        return std::nullopt;
    }
    auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// An operand that is a number, or a symbol with an optional "+N"/"-N" addend.
struct Expr {
    std::optional<std::string> symbol;
    std::int64_t addend = 0;
};

// Numbers are tried first. Otherwise the operand is a name optionally followed by "+N" or "-N":
// "buf + 4" gives (buf, 4) and "buf-0x8" gives (buf, -8). Any other trailing text makes the
// operand invalid.
std::optional<Expr> parse_expr(std::string_view s) {
    s = trim(s);
    if (auto n = parse_number(s)) {
        return Expr{std::nullopt, *n};
    }
    std::size_t i = 0;
    while (i < s.size() && is_ident_char(s[i])) {
        ++i;
    }
    std::string_view name = s.substr(0, i);
    if (!is_identifier(name)) {
        return std::nullopt;
    }
    std::string_view rest = trim(s.substr(i));
    if (rest.empty()) {
        return Expr{std::string(name), 0};
    }
    if (rest[0] != '+' && rest[0] != '-') {
        return std::nullopt;
    }
    auto addend = parse_number(trim(rest.substr(1)));
    if (!addend) {
        return std::nullopt;
    }
    return Expr{std::string(name), rest[0] == '-' ? -*addend : *addend};
}

// "r12" and "R3" give 12 and 3. The digit check on s[1] rejects "r+1" and "r-1", which
// parse_number alone would accept. "r0x1F" is read as 31. No register range is checked here.
std::optional<std::int64_t> parse_register(std::string_view s) {
    s = trim(s);
    if (s.size() < 2 || (s[0] != 'r' && s[0] != 'R')) {
        return std::nullopt;
    }
    auto n = parse_number(s.substr(1));
    if (!n || !std::isdigit(static_cast<unsigned char>(s[1]))) {
        return std::nullopt;
    }
    return n;
}

// Writes the low `size` bytes of value least-significant first: 0x1234 with size 2 gives 0x34,
// 0x12. The caller must already have made room for them.
void put_le(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A symbol operand waiting for the end of the source.
struct Pending {
    std::size_t section;
    std::uint32_t offset;
    std::uint32_t type;
    std::optional<std::string> symbol;
    std::int64_t addend;
    std::size_t line;
};

class Assembler {
public:
    // Lines are split on '\n', and a final line without one is still read. A trailing newline adds
    // no extra empty line. Assembly stops at the first failing statement, and finish runs only
    // after every line has been read, so forward references are allowed.
    std::expected<Object, Diagnostic> run(std::string_view source) {
        std::size_t line_number = 0;
        while (!source.empty()) {
            ++line_number;
            // line_ must be set before the statement runs, because every diagnostic takes its line
            // number from it.
            line_ = line_number;
            std::size_t end = source.find('\n');
            std::string_view line = source.substr(0, end);
            source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
            if (auto ok = statement(trim(strip_comment(line))); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (auto ok = finish(); !ok) {
            return std::unexpected(ok.error());
        }
        return std::move(object_);
    }

private:
    using Result = std::expected<void, Diagnostic>;

    // Reports against line_, the line being read, or during finish the line of the relocation
    // being resolved.
    std::unexpected<Diagnostic> error(std::string message) const {
        return std::unexpected(Diagnostic{line_, std::move(message)});
    }

    // One line may carry several labels, as in "a: b: nop". The label loop stops at the first word
    // not followed directly by ':'. The rest is split at the first whitespace into a head, which
    // is a directive if it starts with '.', and its comma-separated operands.
    Result statement(std::string_view text) {
        // Labels first: "name:" possibly followed by more on the same line.
        while (true) {
            std::size_t i = 0;
            while (i < text.size() && is_ident_char(text[i])) {
                ++i;
            }
            if (i == 0 || i >= text.size() || text[i] != ':' || !is_ident_start(text[0])) {
                break;
            }
            if (auto ok = define_label(text.substr(0, i)); !ok) {
                return ok;
            }
            text = trim(text.substr(i + 1));
        }
        if (text.empty()) {
            return {};
        }
        std::size_t split = 0;
        while (split < text.size() && !std::isspace(static_cast<unsigned char>(text[split]))) {
            ++split;
        }
        std::string_view head = text.substr(0, split);
        std::vector<std::string_view> operands = split_operands(text.substr(split));
        // head is never empty: text is trimmed and non-empty here, so split is at least 1.
        if (head[0] == '.') {
            return directive(head, operands);
        }
        return instruction(head, operands);
    }

    // ---- sections and symbols ----

    Section& current() {
        // Anything emitted before a section is chosen goes into .text, which is created on first
        // use.
        if (!current_) {
            switch_section(".text", std::nullopt, std::nullopt);
        }
        return object_.sections[*current_];
    }

    // current() is called only for its side effect of opening .text if no section is current yet.
    std::size_t current_index() {
        current();
        return *current_;
    }

    // Matching is by prefix, so ".text.init" is executable and ".bss.x" writable. Names not
    // matched get no flags.
    std::uint32_t default_flags(std::string_view name) const {
        if (name.starts_with(".text")) {
            return SHF_ALLOC | SHF_EXECINSTR;
        }
        if (name.starts_with(".data") || name.starts_with(".bss")) {
            return SHF_ALLOC | SHF_WRITE;
        }
        if (name.starts_with(".rodata")) {
            return SHF_ALLOC;
        }
        return 0;
    }

    // An existing section is reused as it is and the given flags and type are ignored;
    // section_directive rejects conflicting attributes before calling this. A new ".bss..."
    // section defaults to SHT_NOBITS.
    void switch_section(std::string_view name, std::optional<std::uint32_t> flags, std::optional<std::uint32_t> type) {
        auto it = std::ranges::find(object_.sections, name, &Section::name);
        if (it == object_.sections.end()) {
            Section section;
            section.name = std::string(name);
            section.flags = flags.value_or(default_flags(name));
            section.type = type.value_or(name.starts_with(".bss") ? SHT_NOBITS : SHT_PROGBITS);
            object_.sections.push_back(std::move(section));
            it = object_.sections.end() - 1;
        }
        current_ = static_cast<std::size_t>(it - object_.sections.begin());
    }

    // The pointer refers into object_.symbols, so it is valid only until symbol_entry next appends
    // a symbol.
    Symbol* find_symbol(std::string_view name) {
        auto it = std::ranges::find(object_.symbols, name, &Symbol::name);
        return it == object_.symbols.end() ? nullptr : &*it;
    }

    // The first reference to a name creates its entry and records the current line in
    // first_mention_. emplace never overwrites that line, so it stays the line of the first
    // mention.
    Symbol& symbol_entry(std::string_view name) {
        if (Symbol* s = find_symbol(name)) {
            return *s;
        }
        object_.symbols.push_back(Symbol{.name = std::string(name)});
        first_mention_.emplace(std::string(name), line_);
        return object_.symbols.back();
    }

    // ".L" names go only into local_labels_ and never into the symbol table. A second definition
    // of any name is an error. For other names, an entry that exists without a section (created by
    // .global, .type or a reference) is filled in rather than duplicated.
    Result define(std::string_view name, std::int64_t section, std::uint32_t value) {
        if (!is_identifier(name)) {
            return error(fmt::format("invalid symbol name '{}'", name));
        }
        if (name.starts_with(".L")) {
            if (!local_labels_.emplace(std::string(name), std::pair{section, value}).second) {
                return error(fmt::format("duplicate symbol {}", name));
            }
            return {};
        }
        Symbol& symbol = symbol_entry(name);
        if (symbol.section != Symbol::undefined) {
            return error(fmt::format("duplicate symbol {}", name));
        }
        symbol.section = section;
        symbol.value = value;
        return {};
    }

    // A label's value is the current size of the current section, that is, the offset of the next
    // byte emitted.
    Result define_label(std::string_view name) {
        Section& section = current();
        return define(name, static_cast<std::int64_t>(*current_), section.size());
    }

    // The value of `expr` when its symbol is a local constant (.set or .equ)
    // defined above: an instruction operand takes it as a number, with no
    // relocation. Nothing for any other symbol.
    std::optional<std::int64_t> constant(const Expr& expr) {
        // Only symbols already defined when the instruction is read can be folded. A .set constant
        // that was also made .global or .weak is not Local and goes through a relocation instead.
        const Symbol* symbol = find_symbol(*expr.symbol);
        if (symbol == nullptr || symbol->section != Symbol::absolute || symbol->binding != Binding::Local) {
            return std::nullopt;
        }
        return std::int64_t{symbol->value} + expr.addend;
    }

    // ---- emission ----

    Result ensure_data(std::string_view what) {
        if (current().type == SHT_NOBITS) {
            return error(fmt::format("{} in nobits section {}", what, current().name));
        }
        return {};
    }

    // The test is written as count > max - size, which cannot overflow, rather than size + count >
    // max. A NOBITS section only grows its size counter. Other sections are padded with fill_,
    // which is 0 everywhere except inside space_directive.
    Result grow(std::uint64_t count) {
        Section& section = current();
        // Far beyond a tile's memory; also keeps a typo from allocating gigabytes.
        if (count > max_section_bytes - section.size()) {
            return error(fmt::format("section {} exceeds 16 MiB", section.name));
        }
        if (section.type == SHT_NOBITS) {
            section.nobits_size += static_cast<std::uint32_t>(count);
        } else {
            section.bytes.resize(section.bytes.size() + count, fill_);
        }
        return {};
    }

    // The bytes are reserved first, at zero. A symbol operand then only records a pending
    // relocation at their offset; a plain number is range-checked and written immediately.
    Result emit_value(const Expr& expr, std::size_t size, std::uint32_t reloc_type) {
        if (auto ok = ensure_data("data"); !ok) {
            return ok;
        }
        if (auto ok = grow(size); !ok) {
            return ok;
        }
        Section& section = current();
        std::size_t offset = section.bytes.size() - size;
        if (expr.symbol) {
            pending_.push_back({*current_, static_cast<std::uint32_t>(offset), reloc_type, expr.symbol, expr.addend,
                                line_});
            return {};
        }
        // Both signed and unsigned readings are accepted: one byte takes -128 to 255, so ".byte
        // 300" fails. Eight bytes take the whole int64 range.
        std::int64_t low = size == 8 ? INT64_MIN : -(std::int64_t{1} << (8 * size - 1));
        std::int64_t high = size == 8 ? INT64_MAX : (std::int64_t{1} << (8 * size)) - 1;
        if (expr.addend < low || expr.addend > high) {
            return error(fmt::format("value {} does not fit {} bytes", expr.addend, size));
        }
        put_le(section.bytes, offset, static_cast<std::uint64_t>(expr.addend), size);
        return {};
    }

    // ---- directives ----

    using Operands = std::vector<std::string_view>;
    // A directive's handler gets the directive's name, for the ones that share
    // a handler and for messages, and its operands.
    using Handler = Result (Assembler::*)(std::string_view name, const Operands& ops);

    struct Directive {
        std::string_view name;
        Handler handle;
    };

    Result directive(std::string_view name, const Operands& ops) {
        // A linear lookup by exact name. Any directive not listed is an error.
        static constexpr Directive directives[] = {
            {".text", &Assembler::section_switch},       {".data", &Assembler::section_switch},
            {".bss", &Assembler::section_switch},        {".rodata", &Assembler::section_switch},
            {".section", &Assembler::section_directive}, {".global", &Assembler::binding_directive},
            {".globl", &Assembler::binding_directive},   {".weak", &Assembler::binding_directive},
            {".local", &Assembler::binding_directive},   {".type", &Assembler::type_directive},
            {".size", &Assembler::size_directive},       {".set", &Assembler::set_directive},
            {".equ", &Assembler::set_directive},         {".align", &Assembler::align_directive},
            {".p2align", &Assembler::align_directive},   {".balign", &Assembler::align_directive},
            {".space", &Assembler::space_directive},     {".zero", &Assembler::space_directive},
            {".skip", &Assembler::space_directive},      {".byte", &Assembler::data_directive},
            {".half", &Assembler::data_directive},       {".short", &Assembler::data_directive},
            {".word", &Assembler::data_directive},       {".long", &Assembler::data_directive},
            {".quad", &Assembler::data_directive},       {".reloc", &Assembler::reloc_directive},
        };
        auto it = std::ranges::find(directives, name, &Directive::name);
        if (it == std::end(directives)) {
            return error(fmt::format("unknown directive '{}'", name));
        }
        return (this->*(it->handle))(name, ops);
    }

    // Both bounds are inclusive.
    Result operand_count(std::string_view name, const Operands& ops, std::size_t low, std::size_t high) const {
        if (ops.size() < low || ops.size() > high) {
            return error(fmt::format("wrong number of operands for {}", name));
        }
        return {};
    }

    // .text, .data, .bss, .rodata
    Result section_switch(std::string_view name, const Operands& ops) {
        if (auto ok = operand_count(name, ops, 0, 0); !ok) {
            return ok;
        }
        switch_section(name, std::nullopt, std::nullopt);
        return {};
    }

    // .global, .globl, .weak, .local
    Result binding_directive(std::string_view name, const Operands& ops) {
        // The last binding directive for a name wins. A name may be given a binding before it is
        // defined or even if it never is; finish reports the undefined Local case.
        if (ops.empty()) {
            return error(fmt::format("{} needs a symbol", name));
        }
        for (std::string_view op : ops) {
            // ".L" labels live outside the symbol table, so they cannot take a binding.
            if (!is_identifier(op) || op.starts_with(".L")) {
                return error(fmt::format("invalid symbol name '{}'", op));
            }
            symbol_entry(op).binding =
                name == ".weak" ? Binding::Weak : name == ".local" ? Binding::Local : Binding::Global;
        }
        return {};
    }

    Result type_directive(std::string_view name, const Operands& ops) {
        if (auto ok = operand_count(name, ops, 2, 2); !ok) {
            return ok;
        }
        if (!is_identifier(ops[0]) || ops[0].starts_with(".L")) {
            return error(fmt::format("invalid symbol name '{}'", ops[0]));
        }
        // 0xFF is used only as a "not recognised" marker and never stored.
        std::uint8_t type = ops[1] == "@function" ? STT_FUNC
                            : ops[1] == "@object" ? STT_OBJECT
                            : ops[1] == "@notype" ? STT_NOTYPE
                                                  : 0xFF;
        if (type == 0xFF) {
            return error(fmt::format("unknown symbol type '{}'", ops[1]));
        }
        symbol_entry(ops[0]).type = type;
        return {};
    }

    // .set, .equ
    Result set_directive(std::string_view name, const Operands& ops) {
        // Only plain numbers are accepted, not symbol expressions. The value becomes an absolute
        // symbol that instructions may later fold as a constant.
        if (auto ok = operand_count(name, ops, 2, 2); !ok) {
            return ok;
        }
        auto value = parse_number(ops[1]);
        if (!value || *value < 0 || *value > 0xFFFFFFFF) {
            return error(fmt::format("{} needs a value 0 to 0xffffffff", name));
        }
        // Checked here because define would otherwise file a ".L" name as a local label, not as a
        // constant.
        if (ops[0].starts_with(".L")) {
            return error(fmt::format("invalid symbol name '{}'", ops[0]));
        }
        return define(ops[0], Symbol::absolute, static_cast<std::uint32_t>(*value));
    }

    // .align and .balign take a byte count, .p2align a power of two.
    Result align_directive(std::string_view name, const Operands& ops) {
        // ".align 8" and ".balign 8" mean 8 bytes, while ".p2align 3" means 2^3 = 8. Both forms
        // are limited to 4096 bytes. Zero, negatives and non-powers of two give align 0 and are
        // rejected.
        if (auto ok = operand_count(name, ops, 1, 1); !ok) {
            return ok;
        }
        auto n = parse_number(ops[0]);
        std::int64_t align = 0;
        if (n && name == ".p2align" && *n >= 0 && *n <= 12) {
            align = std::int64_t{1} << *n;
        } else if (n && name != ".p2align" && *n > 0 && *n <= 4096 && (*n & (*n - 1)) == 0) {
            align = *n;
        }
        if (align == 0) {
            return error(fmt::format("bad alignment '{}'", ops[0]));
        }
        Section& section = current();
        section.align = std::max(section.align, static_cast<std::uint32_t>(align));
        // Pads up to the next multiple: at size 5 with align 4, (4 - 1) % 4 = 3 bytes; at size 8
        // the outer % 4 turns 4 into 0.
        std::uint32_t pad = (static_cast<std::uint32_t>(align) - section.size() % align) % align;
        // Alignment padding is always zero bytes, whatever fill an earlier directive used.
        fill_ = 0;
        return grow(pad);
    }

    // .space and .skip take an optional fill byte, .zero does not.
    Result space_directive(std::string_view name, const Operands& ops) {
        // .zero takes exactly one operand; .space and .skip take one or two.
        if (auto ok = operand_count(name, ops, 1, name == ".zero" ? 1 : 2); !ok) {
            return ok;
        }
        auto count = parse_number(ops[0]);
        if (!count || *count < 0) {
            return error(fmt::format("bad size '{}'", ops[0]));
        }
        std::int64_t fill = 0;
        if (ops.size() == 2) {
            auto f = parse_number(ops[1]);
            if (!f || *f < 0 || *f > 0xFF) {
                return error(fmt::format("bad fill byte '{}'", ops[1]));
            }
            // A zero fill is allowed in a NOBITS section because it only grows the size there.
            if (*f != 0) {
                if (auto ok = ensure_data("non-zero fill"); !ok) {
                    return ok;
                }
            }
            fill = *f;
        }
        fill_ = static_cast<std::uint8_t>(fill);
        auto ok = grow(static_cast<std::uint64_t>(*count));
        // Restored even when grow fails, so later padding is zero-filled again.
        fill_ = 0;
        return ok;
    }

    // .byte, .half, .short, .word, .long, .quad: values or symbols with addends.
    Result data_directive(std::string_view name, const Operands& ops) {
        struct DataKind {
            std::string_view name;
            std::size_t size;
            std::uint32_t reloc;
        };
        static constexpr DataKind data_kinds[] = {
            {".byte", 1, reloc_byte}, {".half", 2, reloc_half},   {".short", 2, reloc_half},
            {".word", 4, reloc_word}, {".long", 4, reloc_word},   {".quad", 8, reloc_dword},
        };
        // The lookup cannot miss: directive() routes only these six names here.
        const DataKind& kind = *std::ranges::find(data_kinds, name, &DataKind::name);
        if (ops.empty()) {
            return error(fmt::format("{} needs a value", name));
        }
        for (std::string_view op : ops) {
            auto expr = parse_expr(op);
            if (!expr) {
                return error(fmt::format("bad value '{}'", op));
            }
            // Values are emitted left to right. A bad operand stops the directive, and with it the
            // whole assembly.
            if (auto ok = emit_value(*expr, kind.size, kind.reloc); !ok) {
                return ok;
            }
        }
        return {};
    }

    Result section_directive(std::string_view, const Operands& ops) {
        // Forms are ".section name", ".section name, \"flags\"" and ".section name, \"flags\",
        // @type". The flags string must be quoted; "" gives no flags.
        if (ops.empty() || ops.size() > 3 || !is_identifier(ops[0])) {
            return error("bad .section directive");
        }
        std::optional<std::uint32_t> flags;
        std::optional<std::uint32_t> type;
        if (ops.size() >= 2) {
            std::string_view f = ops[1];
            if (f.size() < 2 || f.front() != '"' || f.back() != '"') {
                return error(fmt::format("bad section flags {}", f));
            }
            std::uint32_t bits = 0;
            for (char c : f.substr(1, f.size() - 2)) {
                if (c == 'a') {
                    bits |= SHF_ALLOC;
                } else if (c == 'w') {
                    bits |= SHF_WRITE;
                } else if (c == 'x') {
                    bits |= SHF_EXECINSTR;
                } else {
                    return error(fmt::format("unknown section flag '{}'", c));
                }
            }
            flags = bits;
        }
        if (ops.size() == 3) {
            if (ops[2] == "@progbits") {
                type = SHT_PROGBITS;
            } else if (ops[2] == "@nobits") {
                type = SHT_NOBITS;
            } else {
                return error(fmt::format("unknown section type '{}'", ops[2]));
            }
        }
        auto existing = std::ranges::find(object_.sections, ops[0], &Section::name);
        // An attribute left out accepts whatever the existing section has. Only an explicitly
        // given one that differs is an error.
        if (existing != object_.sections.end() &&
            ((flags && *flags != existing->flags) || (type && *type != existing->type))) {
            return error(fmt::format("section {} redeclared with other attributes", ops[0]));
        }
        switch_section(ops[0], flags, type);
        return {};
    }

    Result size_directive(std::string_view, const Operands& ops) {
        if (ops.size() != 2 || !is_identifier(ops[0]) || ops[0].starts_with(".L")) {
            return error("bad .size directive");
        }
        // ".-name" is resolved only when name is a symbol already defined in the current section.
        // For example, a function at offset 0x10 sized at offset 0x30 gets 0x20. ".L" labels are
        // not in the symbol table, so they cannot be used here.
        std::optional<std::int64_t> size = parse_number(ops[1]);
        // ".-name": from the symbol's definition to here.
        if (!size && ops[1].starts_with(".-")) {
            Symbol* s = find_symbol(trim(ops[1].substr(2)));
            if (s != nullptr && s->section == static_cast<std::int64_t>(current_index())) {
                size = static_cast<std::int64_t>(current().size()) - s->value;
            }
        }
        if (!size || *size < 0 || *size > 0xFFFFFFFF) {
            return error(fmt::format("bad size '{}'", ops[1]));
        }
        symbol_entry(ops[0]).size = static_cast<std::uint32_t>(*size);
        return {};
    }

    // .reloc OFFSET, TYPE, TARGET: OFFSET is a number or ".", ".+N" (the
    // current section); TARGET a number (absolute) or a symbol with addend.
    Result reloc_directive(std::string_view, const Operands& ops) {
        if (ops.size() != 3) {
            return error("wrong number of operands for .reloc");
        }
        // "." and ".+N"/".-N" are relative to the current section's size at this point.
        std::uint32_t here = current().size();
        std::optional<std::int64_t> offset;
        if (ops[0] == ".") {
            offset = here;
        } else if (ops[0].starts_with(".+") || ops[0].starts_with(".-")) {
            if (auto n = parse_number(ops[0].substr(2))) {
                offset = static_cast<std::int64_t>(here) + (ops[0][1] == '-' ? -*n : *n);
            }
        } else {
            offset = parse_number(ops[0]);
        }
        if (!offset || *offset < 0 || *offset > 0xFFFFFFFF) {
            return error(fmt::format("bad relocation offset '{}'", ops[0]));
        }
        auto type = parse_number(ops[1]);
        if (!type || !is_supported_reloc(*type)) {
            return error(fmt::format("unsupported relocation type '{}'", ops[1]));
        }
        // A numeric target has no symbol, and finish turns it into a relocation with only an
        // addend.
        auto target = parse_expr(ops[2]);
        if (!target) {
            return error(fmt::format("bad relocation target '{}'", ops[2]));
        }
        pending_.push_back({current_index(), static_cast<std::uint32_t>(*offset), static_cast<std::uint32_t>(*type),
                            target->symbol, target->addend, line_});
        return {};
    }

    // Checks run in order: known mnemonic, exact operand count, a section that holds bytes, and a
    // 4-byte aligned position. Each operand becomes a field value, and the word itself is built by
    // tile_isa::encode.
    Result instruction(std::string_view mnemonic, const std::vector<std::string_view>& ops) {
        const tile_isa::Form* form = tile_isa::find_form(mnemonic);
        if (form == nullptr) {
            return error(fmt::format("unknown instruction '{}'", mnemonic));
        }
        if (ops.size() != form->field_count) {
            return error(fmt::format("{} takes {} operands", form->name, form->field_count));
        }
        if (auto ok = ensure_data("instruction"); !ok) {
            return ok;
        }
        if (current().size() % 4 != 0) {
            return error("instruction is not word aligned");
        }
        std::vector<std::int64_t> values;
        std::optional<Pending> reloc;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            tile_isa::Field field = form->fields[i];
            if (field.kind == tile_isa::OperandKind::Register) {
                auto r = parse_register(ops[i]);
                if (!r) {
                    return error(fmt::format("{} operand {}: expected a register, found '{}'", form->name, i + 1, ops[i]));
                }
                values.push_back(*r);
                continue;
            }
            // A special8 field may name a special from the tile_isa table. A name not found there
            // falls through and is parsed as a number or symbol.
            if (field == tile_isa::special8) {
                if (const tile_isa::Special* s = tile_isa::find_special(ops[i])) {
                    values.push_back(s->number);
                    continue;
                }
            }
            auto expr = parse_expr(ops[i]);
            if (!expr) {
                return error(fmt::format("{} operand {}: bad operand '{}'", form->name, i + 1, ops[i]));
            }
            if (!expr->symbol) {
                values.push_back(expr->addend);
                continue;
            }
            // A local .set constant defined above is folded in as a number, with no relocation.
            if (auto value = constant(*expr)) {
                values.push_back(*value);
                continue;
            }
            std::uint32_t type = field == tile_isa::imm20      ? reloc_imm20
                                 : field == tile_isa::target19 ? reloc_target19
                                                               : 0;
            if (type == 0) {
                return error(fmt::format("{} operand {} cannot be a symbol", form->name, i + 1));
            }
            // The offset is the section size before grow(4), i.e. the start of this instruction's
            // word.
            reloc = Pending{*current_, current().size(), type, expr->symbol, expr->addend, line_};
            values.push_back(0);  // the linker fills the field
        }
        auto word = tile_isa::encode(*form, values);
        if (!word) {
            return error(word.error().message());
        }
        if (auto ok = grow(4); !ok) {
            return ok;
        }
        Section& section = current();
        std::size_t offset = section.bytes.size() - 4;
        put_le(section.bytes, offset, *word, 4);
        section.align = std::max<std::uint32_t>(section.align, 4);
        // The relocation is queued only after encoding and growth succeed, so a failed instruction
        // leaves none behind.
        if (reloc) {
            pending_.push_back(*reloc);
        }
        return {};
    }

    // Resolves pending relocations and checks the symbol table.
    Result finish() {
        // Pending entries are resolved in source order, and line_ is reset to each entry's line so
        // errors point at the operand that caused them.
        for (const Pending& p : pending_) {
            line_ = p.line;
            Relocation reloc{p.offset, p.type, {}, p.addend};
            if (p.symbol) {
                const std::string& name = *p.symbol;
                // A ".L" label becomes its section plus its offset: with .L1 at 0x20 in .text and
                // addend 4, the relocation targets .text with addend 0x24.
                if (name.starts_with(".L")) {
                    auto it = local_labels_.find(name);
                    if (it == local_labels_.end()) {
                        return error(fmt::format("undefined local label {}", name));
                    }
                    reloc.target.kind = RelocTarget::Kind::Section;
                    reloc.target.section = static_cast<std::size_t>(it->second.first);
                    reloc.addend += it->second.second;
                } else if (find_symbol(name) == nullptr &&
                           std::ranges::find(object_.sections, name, &Section::name) != object_.sections.end()) {
                    reloc.target.kind = RelocTarget::Kind::Section;
                    reloc.target.section = static_cast<std::size_t>(
                        std::ranges::find(object_.sections, name, &Section::name) - object_.sections.begin());
                } else {
                    Symbol& symbol = symbol_entry(name);
                    // A referenced name that was never defined and has Local binding is turned
                    // into a global external reference, so the check below does not reject it.
                    if (symbol.section == Symbol::undefined && symbol.binding == Binding::Local) {
                        symbol.binding = Binding::Global;  // an external reference
                    }
                    reloc.target.kind = RelocTarget::Kind::Symbol;
                    reloc.target.symbol = name;
                }
            }
            object_.sections[p.section].relocations.push_back(std::move(reloc));
        }
        // Whatever is left undefined with Local binding was only declared, for example by .local,
        // .type or .size. It is reported at its first mention, which every symbol has because
        // symbol_entry is the only place entries are added.
        for (Symbol& symbol : object_.symbols) {
            if (symbol.section == Symbol::undefined && symbol.binding == Binding::Local) {
                line_ = first_mention_.at(symbol.name);
                return error(fmt::format("symbol {} is declared but never defined", symbol.name));
            }
        }
        return {};
    }

    // object_ is the result being built. current_ is empty until the first section is used.
    // local_labels_ maps each ".L" name to its section index and offset. first_mention_ holds each
    // symbol's first line. fill_ is the padding byte used by grow.
    Object object_;
    std::optional<std::size_t> current_;
    std::map<std::string, std::pair<std::int64_t, std::uint32_t>, std::less<>> local_labels_;
    std::vector<Pending> pending_;
    std::size_t line_ = 0;
    std::map<std::string, std::size_t, std::less<>> first_mention_;
    std::uint8_t fill_ = 0;
};

}  // namespace

// A NOBITS section reports its counted size, since it stores no bytes.
std::uint32_t Section::size() const {
    return type == SHT_NOBITS ? nobits_size : static_cast<std::uint32_t>(bytes.size());
}

// Each call uses a fresh Assembler, so no symbols, sections or labels carry over between sources.
std::expected<Object, Diagnostic> assemble(std::string_view source) { return Assembler().run(source); }

}  // namespace tile_sdk
