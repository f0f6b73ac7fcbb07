/*
 * Loads small test libraries through DynamicLibrary, both as plain shared libraries and laid out
 * as bundle folders, and calls the functions it finds. The second argument of Open chooses between
 * library and bundle; the second argument of GetFunction asks for the bundle's entry function to
 * be run before the lookup. The loaded library counts its entry calls and lets a test choose the
 * entry's result, which makes that hidden step visible. Bundles are built in a TempFolder, and
 * messages printed to standard output are checked through CoutCapture.
 */
#include "infra/DynamicLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/infra/TestFiles.h"

namespace {

using Quillon::DynamicLibrary;
using namespace Quillon::test;

using IntFn = int (*)();
using SetResultFn = void (*)(bool);

// One object goes through a lookup before opening, a failed open and a successful one, so a failed
// open must leave it usable. The loader's wording varies, so the error texts are searched just for
// the path or function name.
TEST(DynamicLibrary, LibraryOpenAndLookupReportLoaderTexts) {
    DynamicLibrary lib;
    EXPECT_EQ(lib.GetFunction("tz_loadable_answer", false), nullptr);  // not opened: nothing is found

    const std::string missing = "/nonexistent/folder/libnothing.so";
    EXPECT_FALSE(lib.Open(missing, false));
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_NE(lib.GetLastError().find(missing), std::string::npos) << lib.GetLastError();

    ASSERT_TRUE(lib.Open(TZ_TEST_LOADABLE, false)) << lib.GetLastError();
    auto answer = reinterpret_cast<IntFn>(lib.GetFunction("tz_loadable_answer", false));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_EQ(lib.GetFunction("tz_no_such_function", false), nullptr);
    EXPECT_NE(lib.GetLastError().find("tz_no_such_function"), std::string::npos) << lib.GetLastError();
    // A library ignores the entry request: bundleEntry is not called.
    auto calls = reinterpret_cast<IntFn>(lib.GetFunction("tz_loadable_entry_calls", true));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 0);
}

// An empty path opens nothing, as a library or a bundle: the loader would
// hand out the main program, whose lookups reach every library in the global
// scope (here the test library, opened globally).
TEST(DynamicLibrary, AnEmptyPathOpensNothing) {
    // RTLD_GLOBAL gives the negative lookup below its meaning: without it tz_loadable_answer would
    // not be found through the main program's handle either, and the test would pass for the wrong
    // reason.
    void* global = ::dlopen(TZ_TEST_LOADABLE, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(global, nullptr) << ::dlerror();
    for (const bool bundle : {false, true}) {
        SCOPED_TRACE(bundle ? "bundle" : "library");
        DynamicLibrary lib;
        EXPECT_FALSE(lib.Open("", bundle));
        EXPECT_FALSE(lib.IsOpen());
        EXPECT_NE(lib.GetLastError().find("empty path"), std::string::npos) << lib.GetLastError();
        EXPECT_EQ(lib.GetFunction("tz_loadable_answer", false), nullptr);
    }
    ::dlclose(global);
}

// Each case lays the bundle's executable at a different place in the folder.
TEST(DynamicLibrary, BundleExecutableFoundAtEachLayout) {
    // The two folder layouts are searched inside Plug.vst3; the empty one makes the bundle path a
    // plain file, Plug.so.
    struct Case {
        const char* executable;  // relative to the bundle folder, "" = the bundle path is the file itself
    };
    const Case cases[] = {{"Contents/x86_64-linux/Plug.so"}, {"Contents/MacOS/Plug"}, {""}};
    for (const Case& c : cases) {
        TempFolder t;
        const std::string bundle = std::string(c.executable).empty() ? t / "Plug.so" : t / "Plug.vst3";
        // For the first case this gives <temp>/Plug.vst3/Contents/x86_64-linux/Plug.so, while Open
        // receives only the path up to Plug.vst3.
        const std::string file = std::string(c.executable).empty() ? bundle : bundle + "/" + c.executable;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::filesystem::copy_file(TZ_TEST_LOADABLE, file);

        // Declared after the folder, so it is destroyed before the folder that holds its file.
        DynamicLibrary lib;
        ASSERT_TRUE(lib.Open(bundle, true)) << c.executable << ": " << lib.GetLastError();
        EXPECT_TRUE(lib.IsBundle());
        auto answer = reinterpret_cast<IntFn>(lib.GetFunction("tz_loadable_answer", false));
        ASSERT_NE(answer, nullptr) << c.executable;
        EXPECT_EQ(answer(), 42);
    }
}

// The entry runs once for each lookup that asks for it, not once per load, and a false result
// closes the library.
TEST(DynamicLibrary, BundleEntryRunsOnEveryRequestAndFalseUnloads) {
    TempFolder t;
    const std::string bundle = t / "Plug.vst3";
    std::filesystem::create_directories(bundle + "/Contents/x86_64-linux");
    // The loader treats a copy as a file of its own, so its entry counter starts at 0 whatever
    // other tests have loaded.
    std::filesystem::copy_file(TZ_TEST_LOADABLE, bundle + "/Contents/x86_64-linux/Plug.so");

    DynamicLibrary lib;
    ASSERT_TRUE(lib.Open(bundle, true));
    auto calls = reinterpret_cast<IntFn>(lib.GetFunction("tz_loadable_entry_calls", true));
    ASSERT_NE(calls, nullptr);
    // The lookup of the counter function has itself run the entry, hence 1 and not 0. The next
    // lookup with the request makes it 2.
    EXPECT_EQ(calls(), 1);
    auto setResult = reinterpret_cast<SetResultFn>(lib.GetFunction("tz_loadable_set_entry_result", true));
    ASSERT_NE(setResult, nullptr);
    EXPECT_EQ(calls(), 2);
    EXPECT_NE(lib.GetFunction("tz_loadable_answer", false), nullptr);
    EXPECT_EQ(calls(), 2);  // without the request the entry is not called

    {
        CoutCapture cap;
        EXPECT_EQ(lib.GetFunction("tz_nothing_here", true), nullptr);
        EXPECT_EQ(cap.Str(), "Function not found tz_nothing_here\n");
    }
    // Takes effect at the next lookup that asks for the entry. That lookup unloads the library, so
    // the pointers in `calls` and `setResult` must not be used after it.
    setResult(false);
    {
        CoutCapture cap;
        EXPECT_EQ(lib.GetFunction("tz_loadable_answer", true), nullptr);
        EXPECT_EQ(cap.Str(), "FAILED what happened here ??? \n");
    }
    EXPECT_FALSE(lib.IsOpen());
    // Nothing is open any more, so even a function that exists is not found.
    EXPECT_EQ(lib.GetFunction("tz_loadable_answer", true), nullptr);
}

// A missing entry is only reported and the lookup goes on, in contrast to an entry that returns
// false.
TEST(DynamicLibrary, BundleWithoutEntryStillGivesFunctions) {
    TempFolder t;
    const std::string bundle = t / "Plain.vst3";
    std::filesystem::create_directories(bundle + "/Contents/x86_64-linux");
    std::filesystem::copy_file(TZ_TEST_LOADABLE_PLAIN, bundle + "/Contents/x86_64-linux/Plain.so");
    DynamicLibrary lib;
    ASSERT_TRUE(lib.Open(bundle, true));
    // Has to exist before the lookup, since the message is printed during that call.
    CoutCapture cap;
    auto answer = reinterpret_cast<IntFn>(lib.GetFunction("tz_loadable_answer", true));
    EXPECT_EQ(cap.Str(), "Bundle Entry not found\n");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

}  // namespace
