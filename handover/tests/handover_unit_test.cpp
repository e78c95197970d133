// Unit tests of what the process tests cannot reach: the argument
// classification on its own (also the fuzzing entry) and the fields of a
// record at their bounds.  They link the program's parts without its main.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "audit_record.h"
#include "run_state.h"

namespace {

struct classify_case {
    std::vector<const char *> args;  // after the program name
    request_t request;
    bool debug;
    const char *new_owner;
    int first_path;
};

class ClassifyArguments : public ::testing::TestWithParam<classify_case> {};

TEST_P(ClassifyArguments, DecidesEachArgument)
{
    const classify_case &c = GetParam();
    std::vector<char *> argv{const_cast<char *>("handover")};
    for (const char *arg : c.args)
        argv.push_back(const_cast<char *>(arg));
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const arguments_t parsed = classify_arguments(argc, argv.data());

    EXPECT_EQ(parsed.request, c.request);
    if (c.request != request_t::hand_over)
        return;
    EXPECT_EQ(parsed.debug, c.debug);
    EXPECT_EQ(parsed.found_new_owner, c.new_owner != nullptr);
    if (c.new_owner != nullptr) {
        EXPECT_STREQ(parsed.new_owner, c.new_owner);
    }
    EXPECT_EQ(parsed.first_path, c.first_path);
}

constexpr auto asks_usage = request_t::usage;
constexpr auto asks_version = request_t::version;
constexpr auto hands_over = request_t::hand_over;

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyArguments,
    ::testing::Values(
        classify_case{{}, asks_usage, false, nullptr, 1},
        classify_case{{"-debug"}, hands_over, true, nullptr, 2},
        classify_case{{"krd7"}, hands_over, false, "krd7", 2},
        classify_case{{"krd7", "/a", "/b"}, hands_over, false, "krd7", 2},
        classify_case{{"-debug", "-debug", "krd7", "/x"}, hands_over, true, "-debug", 3},
        classify_case{{"krd7", "-debug", "/x", "-debug"}, hands_over, true, "krd7", 3},
        classify_case{{"krd7", "/x", "-h", "-v"}, hands_over, false, "krd7", 2},
        classify_case{{"--help", "/x"}, hands_over, false, "--help", 2},
        classify_case{{"", ""}, hands_over, false, "", 2},
        classify_case{{"krd7", "-h", "/x"}, asks_usage, false, nullptr, 0},
        classify_case{{"-debug", "-?"}, asks_usage, false, nullptr, 0},
        classify_case{{"-help", "-v"}, asks_usage, false, nullptr, 0},
        classify_case{{"-v", "-h"}, asks_version, false, nullptr, 0},
        classify_case{{"-version"}, asks_version, false, nullptr, 0},
        classify_case{{"krd7", "--version"}, asks_version, false, nullptr, 0}));

TEST(ClassifyArguments, AnEmptyVectorAsksForUsageWithoutReadingIt)
{
    char *argv[] = {nullptr};
    EXPECT_EQ(classify_arguments(0, argv).request, request_t::usage);
    EXPECT_EQ(classify_arguments(0, argv).first_path, 0);
}

struct text_field_case {
    const char *value;
    size_t most;  // bytes for the value and its closing quote or mark
    const char *expected;
};

class AddTextField : public ::testing::TestWithParam<text_field_case> {};

TEST_P(AddTextField, QuotesEscapesAndCutsOnWholeEscapes)
{
    const text_field_case &c = GetParam();
    record_t record;

    add_text_field(record, "k", c.value, c.most);

    EXPECT_STREQ(record.text, c.expected);
    EXPECT_EQ(record.length, std::strlen(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddTextField,
    ::testing::Values(
        text_field_case{"abc", 10, " ; k=\"abc\""},
        text_field_case{"abc", 4, " ; k=\"abc\""},  // exactly fits
        text_field_case{"abcd", 4, " ; k=\"\"..."},
        text_field_case{"abcdefgh", 6, " ; k=\"ab\"..."},
        text_field_case{"", 1, " ; k=\"\""},
        text_field_case{"\xff\xff", 9, " ; k=\"\\xff\\xff\""},
        text_field_case{"\xff\xff", 8, " ; k=\"\\xff\"..."},
        text_field_case{"\xff\xff", 7, " ; k=\"\"..."},  // never half an escape
        text_field_case{"a\\\" ; b=c\n\x7f", 100, " ; k=\"a\\x5c\\x22 ; b=c\\x0a\\x7f\""}));

TEST(AddTextField, ARecordNeverGrowsPastItsBound)
{
    const std::string long_value(3 * record_max, 'a');
    record_t record;

    add_text_field(record, "k", long_value.c_str(), 3 * record_max);
    add_number_field(record, "more", 1);

    EXPECT_EQ(record.length, record_max);
    EXPECT_EQ(std::strlen(record.text), record_max);
    EXPECT_EQ(std::string(record.text).substr(record_max - 4), "\"...");
}

std::string entry_text(const entry_t &entry)
{
    return {entry.bytes, entry.length};
}

struct entry_field_case {
    const char *value;
    std::string expected;
};

class AddEntryField : public ::testing::TestWithParam<entry_field_case> {};

TEST_P(AddEntryField, PlainOrInTheBinaryFormWhereALineFeedIs)
{
    entry_t entry;

    add_entry_field(entry, "K", GetParam().value);

    EXPECT_EQ(entry_text(entry), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddEntryField,
    ::testing::Values(entry_field_case{"abc", "K=abc\n"}, entry_field_case{"", "K=\n"},
                      entry_field_case{"a=b \xff", "K=a=b \xff\n"},
                      entry_field_case{"a\nB=c", std::string("K\n\x05\0\0\0\0\0\0\0a\nB=c\n", 16)},
                      entry_field_case{"\n", std::string("K\n\x01\0\0\0\0\0\0\0\n\n", 12)}));

TEST(AddEntryField, ALongValueIsCutAtItsBoundAndItsLengthSaysSo)
{
    const std::string long_value = "\n" + std::string(2 * field_value_max, 'a');
    entry_t entry;

    add_entry_field(entry, "K", long_value.c_str());

    ASSERT_EQ(entry.length, 2 + 8 + field_value_max + 1);
    unsigned long long length = 0;
    for (size_t i = 0; i < 8; ++i)
        length |= static_cast<unsigned long long>(static_cast<unsigned char>(entry.bytes[2 + i]))
                  << (8 * i);
    EXPECT_EQ(length, field_value_max);
    EXPECT_EQ(entry.bytes[entry.length - 1], '\n');
}

TEST(AddEntryField, AFieldThatWouldOverflowTheEntryIsLeftOutWhole)
{
    const std::string value(field_value_max, 'v');
    entry_t entry;
    size_t fields = 0;
    while (entry.length + 2 + field_value_max + 1 <= entry_max) {
        add_entry_field(entry, "K", value.c_str());
        ++fields;
    }
    const size_t before = entry.length;

    add_entry_field(entry, "K", value.c_str());
    add_entry_number(entry, "N", 12345);

    EXPECT_EQ(entry.length, before + sizeof "N=12345\n" - 1);
    EXPECT_EQ(entry_text(entry).substr(before), "N=12345\n");
    EXPECT_GT(fields, 0U);
}

}  // namespace
