/*
 * Checks two text helpers against tables of input and expected result: drop_invalid_utf8 must lose
 * only the malformed bytes and keep the text around them, and parse_number must match the whole
 * string or give nullopt.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace kestrune {
namespace {

TEST(DropInvalidUtf8, KeepsValidTextAndDropsBrokenSequences) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // "a\xE2\x82" and "b" are separate literals because a hex escape takes in every hex digit that
    // follows: joined, \x82b would be one escape too large for a char.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"Bj\xF6rk", "Bjrk"},                   // a Latin-1 letter
        {"a\xE2\x82" "b", "ab"},                // a cut-off sequence
        {"\xC0\xAF" "x", "x"},                  // an overlong form
        {"\xED\xA0\x80" "y", "y"},              // an encoded surrogate
        {"\xF4\x90\x80\x80" "z", "z"},          // beyond U+10FFFF
        {"end\xF0\x9F", "end"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_invalid_utf8(c.bytes), c.expected) << c.bytes;
}

TEST(ParseNumber, AcceptsWholeNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"-3.4", -3.4}, {"+1.5", 1.5}, {"2", 2.0}, {"5.", 5.0}, {".5", 0.5}, {"1e-3", 0.001}, {"-2.5E+1", -25.0},
        {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"1.0 dB", std::nullopt},
        {"0x10", std::nullopt}, {"- 1", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.expected) << c.text;

    EXPECT_EQ(parse_number("-inf"), -INFINITY);
    EXPECT_EQ(parse_number("Infinity"), INFINITY);
    // Above the largest double (about 1.8e308), so it overflows to infinity instead of giving
    // nullopt.
    EXPECT_EQ(parse_number("1e400"), INFINITY);
    // NaN is unequal even to itself, so EXPECT_EQ in the table couldn't check it; the ASSERT keeps
    // an empty optional from being dereferenced.
    ASSERT_TRUE(parse_number("NaN").has_value());
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    EXPECT_FALSE(parse_number("nanx").has_value());
}

}  // namespace
}  // namespace kestrune
