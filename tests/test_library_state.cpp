// The encoder and decoder libraries keep no writable state of their own:
// every encoder and decoder keeps all it changes in its own record, so that
// any number of them may run in one process. nm lists the objects of both
// archives; every one in a section that stays writable while the program
// runs (.data, .bss and their kin, thread-local data, common symbols) must
// be one of the few tables below. Data that is read-only, also after
// relocation (.rodata, .data.rel.ro), does not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The writable objects that are allowed: tables built once from their
// formulas and only read afterwards. All but the last are const objects
// that the C++ start-up code builds before main; the last is built on first
// use under its guard variable.
const std::set<std::string> allowed = {
    // encoder: the quantizer's power tables
    "pow43_table", "adj43asm_table", "pow20_table", "ipow20_table",
    // encoder: the Huffman cost tables
    "largetbl_table", "pair_cost_2_3_table", "pair_cost_5_6_table", "scale_short_table", "scale_long_table",
    "triple_cost_table", "quad_cost_table", "quad_pair_cost_table",
    // encoder: filterbank and MDCT factors and windows
    "mdct_tables::dct32_costab_table", "mdct_tables::ca_table", "mdct_tables::cs_table",
    "mdct_tables::mdct_win_table", "mdct_tables::tantab_l_table", "mdct_tables::tritab_s_table", "cos18_table",
    "win_a_table", "win_b_table",
    // encoder: FFT rotations and windows
    "fft_costab_table", "rotations_table", "window_table", "window_alt_table", "window_s_table",
    // decoder: the Layer III tables, the synthesis window and cosines
    "layer3_tables", "synth_tables",
    // encoder: VBR-new's bit floor, built on first use
    "huffman_bits_floor(int const*)::floor_table",
    "guard variable for huffman_bits_floor(int const*)::floor_table",
};

// One symbol as nm -f sysv shows it.
struct Symbol {
    std::string name, section, member;
};

std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The defined symbols of an archive, with the object file each is in.
std::vector<Symbol> symbols_of(const std::string &archive, bool *ok)
{
    std::vector<Symbol> out;
    const std::string cmd = std::string(QUOB_NM) + " -f sysv -C '" + archive + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    *ok = p != nullptr;
    if (!p) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    *ok = pclose(p) == 0 && !text.empty();
    std::istringstream in(text);
    std::string member;
    for (std::string line; std::getline(in, line);) {
        // "Symbols from lib.a[file.o]:" starts the symbols of a member.
        const size_t open = line.find('['), close = line.rfind("]:");
        if (line.rfind("Symbols from ", 0) == 0 && open != std::string::npos && close != std::string::npos) {
            member = line.substr(open + 1, close - open - 1);
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string f; std::getline(row, f, '|');) fields.push_back(trim(f));
        if (fields.size() < 7) continue;
        out.push_back({fields[0], fields[6], member});
    }
    return out;
}

bool writable_section(const std::string &section)
{
    if (section == "*COM*") return true;
    if (section.rfind(".data.rel.ro", 0) == 0) return false;
    for (const char *prefix : {".data", ".bss", ".tdata", ".tbss"})
        if (section.rfind(prefix, 0) == 0) return true;
    return false;
}

// Names of the implementation (reserved, beginning with two underscores:
// the sanitizers' and the coverage instrumentation's bookkeeping) and the
// compiler's pointers to the exception personality routine, which the
// loader fills in.
bool implementation_symbol(const std::string &name)
{
    return name.rfind("__", 0) == 0 || name.rfind("DW.ref.", 0) == 0;
}

// An allowed name, also inside a namespace of the library's own.
bool allowed_name(const std::string &name)
{
    for (const std::string &a : allowed) {
        if (name == a) return true;
        const std::string guard = "guard variable for ";
        const bool is_guard = a.rfind(guard, 0) == 0;
        const std::string tail = is_guard ? a.substr(guard.size()) : a;
        std::string rest = name;
        if (is_guard) {
            if (rest.rfind(guard, 0) != 0) continue;
            rest = rest.substr(guard.size());
        }
        if (rest.size() > tail.size() + 2 && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0 &&
            rest.compare(rest.size() - tail.size() - 2, 2, "::") == 0)
            return true;
    }
    return false;
}

}  // namespace

TEST(LibraryState, NoWritableGlobals)
{
    std::set<std::string> seen;
    for (const char *archive : {QUOB_ENCODER_LIBRARY, QUOB_DECODER_LIBRARY}) {
        SCOPED_TRACE(archive);
        bool ok = false;
        const std::vector<Symbol> symbols = symbols_of(archive, &ok);
        ASSERT_TRUE(ok) << "nm could not list " << archive;
        ASSERT_FALSE(symbols.empty());
        for (const Symbol &s : symbols) {
            if (!writable_section(s.section) || implementation_symbol(s.name)) continue;
            EXPECT_TRUE(allowed_name(s.name)) << "writable object " << s.name << " in " << s.member << " ("
                                              << s.section << ")";
            seen.insert(s.name);
        }
    }
    // The tables it allows are there to be seen: nm and its format are
    // read as they are.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), allowed_name)) << "no writable object found at all";
}

// The reading of nm's table itself, on the kinds of sections it meets.
TEST(LibraryState, WritableSections)
{
    for (const char *w : {".data", ".bss", ".data.rel", ".data.rel.local", ".tbss", ".tdata", "*COM*", ".bss.x"})
        EXPECT_TRUE(writable_section(w)) << w;
    for (const char *r : {".rodata", ".data.rel.ro", ".data.rel.ro.local", ".text", "*UND*", ""})
        EXPECT_FALSE(writable_section(r)) << r;
    EXPECT_TRUE(allowed_name("pow43_table"));
    EXPECT_TRUE(allowed_name("quob::pow43_table"));
    EXPECT_TRUE(allowed_name("(anonymous namespace)::quad_cost_table"));
    EXPECT_TRUE(allowed_name("guard variable for quob::huffman_bits_floor(int const*)::floor_table"));
    EXPECT_FALSE(allowed_name("my_pow43_table"));
    EXPECT_FALSE(allowed_name("frame_hooks"));
    EXPECT_FALSE(allowed_name("guard variable for something_else()::table"));
}
