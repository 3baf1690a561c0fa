// The lists of options that users read: the README's table and the Windows zip's README.txt
// name every option that the program's own help gives, no more, and take -o for a folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

using Options = std::set<std::string>;

// The option names ("-o", "--output") at the start of the lines that `starts` picks.
Options options_of(const std::string& text, const std::regex& starts, const std::regex& name) {
    Options found;
    for (const std::string& line : testing::lines_of(text)) {
        std::smatch head;
        if (!std::regex_search(line, head, starts)) continue;
        const std::string names = head.str(1);
        for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
            found.insert(it->str());
        }
    }
    return found;
}

const std::regex option_name("--?[a-z][a-z-]*");

Options options_in_help() {
    const auto result = testing::run_kestrune({"--help"});
    EXPECT_EQ(result.exit_status, 0);
    // "  -o,--output TEXT    ..." or "  --summary    ...": the names before the first space.
    return options_of(result.out, std::regex("^  (-[^ ]+)"), option_name);
}

std::string source_file(const std::string& relative) {
    return testing::read_bytes(std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../" + relative);
}

// The first cell of the rows of the README's table of options ("| `-o`, `--output DIR` | ...").
Options options_in_readme() { return options_of(source_file("README.md"), std::regex("^\\| (`-[^|]+)\\|"), option_name); }

// The option lines of README.txt: two spaces, then the names and the value ("  -o, --output FOLDER  ...").
Options options_in_windows_readme() {
    return options_of(source_file("scripts/windows-readme.txt"), std::regex("^  ((?:--?[a-z-]+,? )+)"), option_name);
}

TEST(OptionLists, NameEveryOptionOfTheHelp) {
    const Options help = options_in_help();
    ASSERT_TRUE(help.contains("--output") && help.contains("-o")) << "the help was not read";
    EXPECT_EQ(options_in_readme(), help);
    EXPECT_EQ(options_in_windows_readme(), help);
}

// -o names a folder that every output goes into, never an output file.
TEST(OptionLists, TheWindowsReadmeTakesTheOutputForAFolder) {
    for (const std::string& line : testing::lines_of(source_file("scripts/windows-readme.txt"))) {
        if (!line.starts_with("  -o, --output ")) continue;
        EXPECT_TRUE(line.starts_with("  -o, --output FOLDER ")) << line;
        EXPECT_EQ(line.find("file"), std::string::npos) << line;
        return;
    }
    ADD_FAILURE() << "README.txt has no line for -o";
}

}  // namespace
}  // namespace kestrune
