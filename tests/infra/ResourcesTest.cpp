/*
 * Checks how Resources derives its folders from the path of a program image and in which order it
 * looks for files there. Some tests only compare path strings for invented images; the others
 * create real files in a TempFolder and see which of them a lookup returns. Lookups that depend on
 * the current folder run under ScopedCwd, and those that check log lines set up VerboseLog before
 * they start a CoutCapture. The last test looks at the running test program itself.
 */
#include "infra/Resources.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log/Log.h"
#include "tests/infra/TestFiles.h"

namespace {

using Quillon::Resources;
using namespace Quillon::test;

// Logger with console output on and every level of every category enabled, so
// that lookups' log lines become visible in a captured standard output.
struct VerboseLog {
    VerboseLog() {
        // An instance left by an earlier test would keep its settings, so the logger is recreated
        // before it is configured.
        CLog::DestroyInstance();
        CLog::GetInstance();
        CLogConf c;
        c.logInRelease = true;
        c.logOutputColors = false;
        c.debugAllFlag = true;
        CLog::GetInstance()->ApplyConf(std::move(c));
    }
    ~VerboseLog() { CLog::DestroyInstance(); }
};

TEST(Resources, SearchFoldersOfABundleImageInOrder) {
    struct Case {
        const char* image;
        const char* product;
        std::vector<std::string> folders;
    };
    // Levels are counted from the image's own folder, bundle or not. For /p/q/r/s/t/u/, three
    // levels up gives /p/q/r/, one level up gives /p/q/r/s/t/Resources/, five give
    // /p/data/resources/ and two give /p/q/r/s/data/resources/. The bundle image has only four
    // levels, so its walk of five ends at the root with /data/resources/. The empty entry makes a
    // name relative to the current folder.
    const Case cases[] = {
        {"/A/B.bundle/Contents/MacOS/B",
         "B",
         {"/A/B.bundle/Contents/MacOS/", "/A/B.bundle/Contents/MacOS/resources/", "/A/", "/A/resources/",
          "/A/B.bundle/Contents/Resources/", "/A/B.bundle/Contents/Resources/resources/", "/data/resources/", "",
          "/A/B.bundle/data/resources/", "/Library/Quillon/B/", "/Library/Quillon/B//resources/"}},
        {"/p/q/r/s/t/u/Morrow Suite 3.so",
         "Morrow Suite 4",
         {"/p/q/r/s/t/u/", "/p/q/r/s/t/u/resources/", "/p/q/r/", "/p/q/r/resources/", "/p/q/r/s/t/Resources/",
          "/p/q/r/s/t/Resources/resources/", "/p/data/resources/", "", "/p/q/r/s/data/resources/",
          "/Library/Quillon/Morrow Suite 4/", "/Library/Quillon/Morrow Suite 4//resources/"}},
    };
    for (const Case& c : cases) {
        // The trailing slash is dropped on the way in: the getter returns "/Library", and the last
        // two entries begin with "/Library/Quillon/".
        Resources r(c.image, "/Library/");
        EXPECT_EQ(r.GetProductName(), c.product);
        EXPECT_EQ(r.GetProgramDataFolder(), "/Library");
        EXPECT_EQ(r.GetSearchFolders(), c.folders) << c.image;
    }
}

TEST(Resources, RootFolderFromImageLocation) {
    struct Case {
        const char* image;
        const char* root;
    };
    // Below a folder named data the root is that folder's parent; in the other rows it is two
    // levels above the image's folder, so /X/Y/Z gives /X.
    const Case cases[] = {
        {"/X/data/lib.so", "/X"},
        {"/X/Y/Z/lib.so", "/X"},
        {"/W/data/B.bundle/Contents/MacOS/B", "/W"},  // a bundle counts as its parent folder
        {"/V/U/T/B.bundle/Contents/MacOS/B", "/V"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Resources(c.image, "/Library").GetRootFolder(), c.root) << c.image;
}

TEST(Resources, FindFileTriesCurrentFolderThenSearchFoldersInOrder) {
    TempFolder t;
    const std::string image = t / "A/B.bundle/Contents/MacOS/B";
    Resources r(image, t / "Library");
    // Declared after the TempFolder, so it is destroyed first and the process leaves the folder
    // before it is removed.
    ScopedCwd cwd(t.MakeFolder("work"));

    // Present in search folders 3 (/A/) and 5 (bundle resources) and in the current folder.
    t.Write("A/log.conf");
    t.Write("A/B.bundle/Contents/Resources/log.conf");
    t.Write("work/log.conf");

    std::string out;
    ASSERT_TRUE(r.FindFile("log.conf", out, false, true));
    // A hit in the current folder returns the name as it was passed, not a full path.
    EXPECT_EQ(out, "log.conf");

    // Each removal uncovers the next candidate. The same Resources object must notice it, so a
    // remembered earlier result would fail here.
    std::filesystem::remove(t / "work/log.conf");
    ASSERT_TRUE(r.FindFile("log.conf", out, false, true));
    EXPECT_EQ(out, t / "A/log.conf");

    std::filesystem::remove(t / "A/log.conf");
    ASSERT_TRUE(r.FindFile("log.conf", out, false, true));
    EXPECT_EQ(out, t / "A/B.bundle/Contents/Resources/log.conf");

    t.Write("Library/Quillon/B/other.conf");
    ASSERT_TRUE(r.FindFile("other.conf", out, false, true));
    EXPECT_EQ(out, t / "Library/Quillon/B/other.conf");

    // This failed lookup leaves the output string alone, unlike the missing absolute name in the
    // next test, which empties it.
    out = "kept";
    EXPECT_FALSE(r.FindFile("missing.conf", out, false, true));
    EXPECT_EQ(out, "kept");
}

TEST(Resources, FindFileWithAbsoluteNameTestsOnlyThatName) {
    TempFolder t;
    VerboseLog log;
    Resources r(t / "img/bin/lib.so", t / "Library");
    r.GetSearchFolders();  // their log lines are not the subject here
    const std::string file = t.Write("abs.conf");
    t.Write("img/bin/missing.conf");  // a relative lookup would find this one

    {
        CoutCapture cap;
        std::string out = "previous";
        EXPECT_TRUE(r.FindFile(file, out, true, false));
        EXPECT_EQ(out, file);
        EXPECT_EQ(cap.Str(), "");  // nothing is logged for a found absolute name
    }
    {
        CoutCapture cap;
        std::string out = "previous";
        const std::string missing = t / "missing.conf";
        EXPECT_FALSE(r.FindFile(missing, out, true, false));
        EXPECT_EQ(out, "");
        EXPECT_NE(cap.Str().find("| warning | [CONF] File not found: " + missing), std::string::npos) << cap.Str();
    }
    {
        CoutCapture cap;
        std::string out;
        EXPECT_FALSE(r.FindFile("~/nowhere.conf", out, false, true));  // "~" is not expanded; quiet logs nothing
        EXPECT_EQ(cap.Str(), "");
    }
}

TEST(Resources, FindFileReportsEveryTriedFolderWhenMissing) {
    TempFolder t;
    VerboseLog log;
    Resources r(t / "img/bin/lib.so", t / "Library");
    ScopedCwd cwd(t.MakeFolder("work"));
    r.GetSearchFolders();
    CoutCapture cap;
    std::string out;
    EXPECT_FALSE(r.FindFile("none.conf", out, false, false));
    std::string expected = "| info    | [CONF] File not found on ";
    // The message holds one line for each search folder, in search order. The empty folder
    // contributes a bare "none.conf" line.
    for (const std::string& f : r.GetSearchFolders())
        expected += f + "none.conf\n";
    EXPECT_NE(cap.Str().find(expected), std::string::npos) << cap.Str();
}

TEST(Resources, SharedFolderCandidatesInOrder) {
    // Image at <t>/a/b/app/data/lib.so: root folder <t>/a/b/app; current folder <t>/w1/w2.
    struct Case {
        std::vector<const char*> present;  // relative to <t>
        const char* expectedFolder;        // relative to <t>; null: none is taken
    };
    // In the third row a/b/app/../../Shared resolves to a/Shared, and the result keeps the ".."
    // parts unresolved. The last two rows put a file in <t>/Shared, which is ../../Shared seen
    // from w1/w2 but three levels above the root folder, so it is not found.
    const Case cases[] = {
        {{"a/b/app/data/Shared/libx.so", "w1/w2/libx.so", "Library/Quillon/Shared/libx.so"}, "a/b/app/data/Shared"},
        {{"a/b/app/Shared/libx.so", "a/Shared/libx.so"}, "a/b/app/Shared"},
        {{"a/Shared/libx.so", "Shared/libx.so"}, "a/b/app/../../Shared"},
        {{"Library/Quillon/Shared/libx.so"}, "Library/Quillon/Shared"},
        // The working folder, and folders named relative to it, are never taken.
        {{"w1/w2/libx.so", "a/b/app/Shared/libx.so"}, "a/b/app/Shared"},
        {{"Shared/libx.so", "Library/Quillon/Shared/libx.so"}, "Library/Quillon/Shared"},
        {{"w1/w2/libx.so", "Shared/libx.so"}, nullptr},
    };
    for (const Case& c : cases) {
        // A new folder for each row keeps the files of one row from answering the lookup of the
        // next.
        TempFolder t;
        t.MakeFolder("a/b/app/data");  // the image's folder exists, so ".." can pass through it
        for (const char* p : c.present)
            t.Write(p);
        ScopedCwd cwd(t.MakeFolder("w1/w2"));
        Resources r(t / "a/b/app/data/lib.so", t / "Library/");
        if (!c.expectedFolder) {
            EXPECT_THROW(r.GetSharedFolder("libx"), std::runtime_error) << c.present[0];
            continue;
        }
        const std::string expected = t / c.expectedFolder;
        EXPECT_EQ(r.GetSharedFolder("libx"), expected) << c.expectedFolder;
        EXPECT_EQ(r.GetSharedLibraryPath("libx"), expected + "/libx.so") << c.expectedFolder;
    }
}

TEST(Resources, SharedFolderMissingThrowsWithName) {
    TempFolder t;
    ScopedCwd cwd(t.MakeFolder("w1/w2"));
    Resources r(t / "a/b/app/data/lib.so", t / "Library");
    // The exception is caught by hand because its text is checked too: it must name the library
    // just as it was passed.
    try {
        r.GetSharedLibraryPath("libsndfile-2");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR : unable to find libsndfile-2 folder");
    }
}

TEST(Resources, OwnImagePathIsAbsoluteAndNamesThisProgram) {
    const std::string own = Resources::GetDyLibFullPath();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0], '/');
    EXPECT_EQ(own.find("/./"), std::string::npos);
    EXPECT_TRUE(FileExists(own));
    // The product name comes from the file name of the image, so renaming the test program breaks
    // this check.
    EXPECT_EQ(Resources::GetInstance()->GetProductName(), "test_infra");
    EXPECT_EQ(Resources::GetInstance()->GetProgramDataFolder(), "/Library");
}

}  // namespace
