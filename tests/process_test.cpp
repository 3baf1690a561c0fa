#include <fstream>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "tests/support/test_support.hpp"

namespace kestrune {
namespace {

TEST(RunProcess, CapturesBothStreamsSeparatelyWithoutStalling) {
    // Two megabytes on each stream, far more than a pipe holds: the run only ends if both are
    // drained while the child writes.
    const auto result = run_process({"sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' o; "
                                                  "head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 3"});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.standard_output, std::string(2000000, 'o'));
    EXPECT_EQ(result.standard_error, std::string(2000000, 'e'));
}

TEST(RunProcess, PassesArgumentsVerbatimWithNoShellAndNullInput) {
    const std::vector<std::string> tricky{"a b", "\"quoted\"", "trailing\\", "$HOME", "*", "; rm -rf /", ""};
    std::vector<std::string> arguments{"printf", "[%s]\\n"};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());
    const auto result = run_process(arguments);
    std::string expected;
    for (const auto& argument : tricky) expected += "[" + argument + "]\n";
    EXPECT_EQ(result.standard_output, expected);

    // Standard input is the null device: a reader sees its end at once.
    EXPECT_EQ(run_process({"cat"}).standard_output, "");
}

TEST(RunProcess, TellsAMissingProgramFromOtherFailures) {
    EXPECT_THROW(run_process({"kestrune-no-such-program"}), ProgramNotFound);

    testing::TempFolder tmp;
    const auto not_executable = tmp / "plain";
    std::ofstream(not_executable) << "data";
    try {
        run_process({not_executable.string()});
        FAIL() << "a file without execute permission started";
    } catch (const ProgramNotFound&) {
        FAIL() << "a file that exists was reported missing";
    } catch (const std::runtime_error&) {
    }
}

TEST(RunProcess, ReportsDeathBySignal) {
    EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).exit_status, 128 + 9);
}

}  // namespace
}  // namespace kestrune
