/*
 * Checks the log path helpers against tables of literal inputs and results. The helpers that turn
 * one string into another share one table, and each row runs as a test of its own. ReplaceAll and
 * GetSpecialFolder also hand back a second result through a reference, so their tests loop over
 * local tables and check both results. The folder cases depend on the HOME variable, which is
 * replaced for the length of the test.
 */
#include "log/Path.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/infra/TestFiles.h"

namespace {

using Quillon::test::ScopedEnv;

struct UnaryCase {
    const char* what;
    // A plain function pointer, so a helper fits the table only with exactly this signature; one
    // with a further parameter needs its own test.
    std::string (*fn)(std::string_view);
    const char* input;
    const char* expected;
};

const UnaryCase kUnaryCases[] = {
    {"parent of file", Quillon::GetParentFolder, "/a/b/log.conf", "/a/b"},
    {"parent drops trailing slashes", Quillon::GetParentFolder, "/a/b//", "/a"},
    {"parent drops trailing backslashes", Quillon::GetParentFolder, "/a/b\\\\", "/a"},
    {"parent of top entry", Quillon::GetParentFolder, "/x", ""},
    {"parent of separators only", Quillon::GetParentFolder, "/\\/", ""},
    {"parent without slash", Quillon::GetParentFolder, "name", ""},
    {"file name", Quillon::GetFileName, "/a/b/c.txt", "c.txt"},
    {"file name without folder", Quillon::GetFileName, "c.txt", "c.txt"},
    {"file name of folder path", Quillon::GetFileName, "/a/b/", ""},
    {"extension removed", Quillon::RemoveExtension, "/x/y.conf", "/x/y"},
    {"only last extension removed", Quillon::RemoveExtension, "lib.2.0.so", "lib.2.0"},
    {"dot in folder name kept", Quillon::RemoveExtension, "/a.b/c", "/a.b/c"},
    {"no dot", Quillon::RemoveExtension, "/a/b", "/a/b"},
};

class PathFunctions : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(PathFunctions, GiveExpectedText) {
    const UnaryCase& c = GetParam();
    EXPECT_EQ(c.fn(c.input), c.expected) << c.what << ": " << c.input;
}

INSTANTIATE_TEST_SUITE_P(Table, PathFunctions, ::testing::ValuesIn(kUnaryCases),
                         [](const ::testing::TestParamInfo<UnaryCase>& info) {
                             std::string name = info.param.what;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "file name" becomes "file_name". Names must also stay unique after
                             // the replacement: two rows that differ only in punctuation would
                             // clash.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(ReplaceAll, ReplacesEveryOccurrenceOnceAndReports) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
        bool replaced;
    };
    const Case cases[] = {
        {"a\"b", "\"", "\"\"", "a\"\"b", true},  // the inserted quotes are not searched again
        {"\"\"", "\"", "\"\"", "\"\"\"\"", true},
        {"/x/./y/./z", "/./", "/", "/x/y/z", true},
        {"abc", "", "x", "abc", false},
        {"abc", "z", "x", "abc", false},
        {"aaa", "a", "", "", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so a call that leaves the flag unwritten
        // fails in both directions.
        bool replaced = !c.replaced;
        EXPECT_EQ(Quillon::ReplaceAll(c.text, c.from, c.to, replaced), c.expected) << c.text;
        EXPECT_EQ(replaced, c.replaced) << c.text;
    }
}

TEST(GetSpecialFolder, KindsExpandHomeAndRejectUnknownKinds) {
    struct Case {
        unsigned int kind;
        bool ok;
        const char* expected;  // "~" stands for HOME below
    };
    const Case cases[] = {
        {0, true, "/Library/"},
        {1, true, ""},
        {2, true, ""},
        {3, true, "/h/me/Desktop/"},
        {4, true, "/h/me/Downloads/"},
        {5, true, "/h/me/"},
        {6, true, "/"},
        {7, true, "/h/me/Documents/"},
        {8, false, "unchanged"},
        {static_cast<unsigned int>(-1), false, "unchanged"},
    };
    ScopedEnv home("HOME", "/h/me");
    for (const Case& c : cases) {
        // A marker value: the rejected kinds must return false and also leave the caller's string
        // as it was.
        std::string folder = "unchanged";
        EXPECT_EQ(Quillon::GetSpecialFolder(c.kind, folder), c.ok) << c.kind;
        EXPECT_EQ(folder, c.expected) << c.kind;
    }
    // With HOME unset the call still succeeds, and a literal "~" takes the place of the home
    // folder.
    ScopedEnv noHome("HOME", std::nullopt);
    std::string folder;
    ASSERT_TRUE(Quillon::GetSpecialFolder(3, folder));
    EXPECT_EQ(folder, "~/Desktop/");
}

}  // namespace
