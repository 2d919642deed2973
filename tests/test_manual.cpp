// The manual page doc/quob.1 as man shows it: formatted without a warning,
// the program's version, and an entry for every option of the help texts
// and for the options the help leaves out.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quob.h"
#include "testutil.h"

namespace {

const std::string page_path = QUOB_SOURCE_DIR "/doc/quob.1";

// The page formatted by man at 80 columns in the C locale; fails the test
// when man fails or warns.
std::string formatted_page()
{
    auto r = testutil::run({"/usr/bin/man", "--warnings", "-l", page_path}, "",
                           {"LC_ALL=C", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "MAN_KEEP_FORMATTING"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "man warns about " << page_path;
    return r.out;
}

// The options that open an entry of the OPTIONS section as man lays it
// out: a tag at column 7 with its text at column 14, either on the same
// line ("       -h     Higher quality") or, for a longer tag, on the lines
// after it ("       -b bitrate" above "              Bitrate in ..."). A tag
// may name several options ("--help, --usage"); each is taken without its
// value. Paragraphs at column 7 go on at column 7 and open no entry.
std::set<std::string> entry_options(const std::string &page)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "OPTIONS") inside = true;
        else if (!line.empty() && line[0] != ' ') inside = false;
        else if (inside) lines.push_back(line);
    }
    auto text_at_14 = [](const std::string &l) {
        return l.size() > 14 && l.compare(0, 14, std::string(14, ' ')) == 0 && l[14] != ' ';
    };
    std::set<std::string> found;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.size() < 9 || l.compare(0, 7, std::string(7, ' ')) != 0 || l[7] != '-') continue;
        std::string tag;
        if (l.size() > 14 && l[13] == ' ' && l[14] != ' ')
            tag = l.substr(7, 7);
        else if (i + 1 < lines.size() && text_at_14(lines[i + 1]))
            tag = l.substr(7);
        else
            continue;
        for (size_t at = 0; at < tag.size();) {
            size_t end = tag.find(", ", at);
            std::string part = tag.substr(at, end == std::string::npos ? std::string::npos : end - at);
            found.insert(part.substr(0, part.find(' ')));
            at = end == std::string::npos ? tag.size() : end + 2;
        }
    }
    return found;
}

// The options a help text lists: the first word of each line that starts
// with blanks and a dash.
std::set<std::string> help_options(const std::string &text)
{
    std::set<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at == 0 || at == std::string::npos || line[at] != '-') continue;
        found.insert(line.substr(at, line.find(' ', at) - at));
    }
    return found;
}

// Whether the page has a row of the preset table for `name`: the name at
// column 7, then at least two blanks and a value.
bool has_preset_row(const std::string &page, const std::string &name)
{
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 7 + name.size(), std::string(7, ' ') + name) != 0) continue;
        size_t at = line.find_first_not_of(' ', 7 + name.size());
        if (at >= 9 + name.size() && at != std::string::npos) return true;
    }
    return false;
}

TEST(Manual, EveryOptionOfTheHelpTextsHasAnEntry)
{
    std::string page = formatted_page();
    ASSERT_NE(page.find("NAME"), std::string::npos) << page;
    std::set<std::string> entries = entry_options(page);

    auto longhelp = testutil::run_quob({"--longhelp"});
    ASSERT_EQ(longhelp.status, 0);
    std::set<std::string> listed = help_options(longhelp.out);
    // The long help names 56 distinct options.
    EXPECT_GE(listed.size(), 50u);
    auto shorthelp = testutil::run_quob({"--help"});
    ASSERT_EQ(shorthelp.status, 0);
    for (const std::string &o : help_options(shorthelp.out)) listed.insert(o);
    for (const std::string &o : listed) EXPECT_TRUE(entries.count(o)) << "no entry for " << o;

    // Options the help texts leave out.
    for (const char *o : {"-q", "-X", "-Y", "-Z", "-g", "-?", "--athshort", "--athlower", "--altpsytune",
                          "--version", "--license", "--usage"})
        EXPECT_TRUE(entries.count(o)) << "no entry for " << o;

    // And no entry for an option the program does not know: each one is
    // accepted (an unknown long option draws "unrec option", an unknown
    // letter the usage).
    for (const std::string &o : entries) {
        if (listed.count(o)) continue;
        auto r = testutil::run_quob({o, "--version"});
        EXPECT_EQ(r.err.find("unrec option"), std::string::npos) << o << ": " << r.err;
    }
}

TEST(Manual, SectionsAndVersion)
{
    std::string page = formatted_page();
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PRESETS", "EXAMPLES",
                                "EXIT STATUS", "ENVIRONMENT", "FILES"})
        EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << "no section " << section;
    // The footer carries the version the banner prints.
    std::string version = get_quob_version();
    EXPECT_NE(page.find("quob " + version), std::string::npos) << "the page is not of version " << version;
    // Every preset the parser accepts has its row.
    for (const char *preset : {"phone", "sw", "am", "fm", "voice", "radio", "tape", "hifi", "cd", "studio"})
        EXPECT_TRUE(has_preset_row(page, preset)) << "no row for the preset " << preset;
}

}  // namespace
