#pragma once
// A private copy of the built AAX bundle in a fresh temporary folder tree, so
// that each test decides which "log.conf" the bundle's resource folders hold
// and loads an image of its own (with its own logger and resource singletons).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace Quillon::test {

namespace fs = std::filesystem;

class TempBundle {
public:
    // logConf: the text of a "log.conf" put in the bundle's Contents/Resources
    // folder, or empty for none.
    explicit TempBundle(const std::string& logConf = {}) {
        char pattern[] = "/tmp/tz-aax-XXXXXX";
        root_ = ::mkdtemp(pattern);
        bundle_ = root_ / "a" / "b" / "Tessel ZANDRA.aaxplugin";
        const fs::path exeDir = bundle_ / "Contents" / "x86_64-linux";
        fs::create_directories(exeDir);
        fs::create_directories(bundle_ / "Contents" / "Resources");
        fs::create_directories(root_ / "cwd");
        fs::copy_file(TZ_AAX_BUNDLE_SO, exeDir / "Tessel ZANDRA.so");
        if (!logConf.empty())
            std::ofstream(bundle_ / "Contents" / "Resources" / "log.conf") << logConf;
    }
    ~TempBundle() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string Path() const { return bundle_.string(); }
    fs::path Root() const { return root_; }

    // Loads and describes the copy from an empty working folder (the working
    // folder is one of the places "log.conf" is looked for).
    AAX_Result LoadAndDescribe(aaxhost::HostBundle& host) {
        EXPECT_TRUE(host.Load(Path())) << host.Error();
        const fs::path before = fs::current_path();
        fs::current_path(root_ / "cwd");
        const AAX_Result result = host.Describe();
        fs::current_path(before);
        return result;
    }

private:
    fs::path root_;
    fs::path bundle_;
};

}  // namespace Quillon::test
