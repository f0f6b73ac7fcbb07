// The aaxhost tool as users and scripts run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Quillon::test {
namespace {

namespace fs = std::filesystem;

// Returns the tool's exit code, or -1 when the command did not exit normally, which matches
// neither the 0 nor the 1 the tests expect. The arguments pass through a shell, so callers put
// paths in single quotes.
int RunTool(const std::string& args) {
    const std::string command = std::string("'") + TZ_AAXHOST_TOOL + "' " + args + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binary mode keeps each byte, as the chunk comparisons need. A file that can't be opened reads as
// an empty string.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own new folder, so files from one test can't satisfy another.
class AAXHostTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/tz-aaxhost-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(AAXHostTool, DescribesTheBuiltBundleAsJson) {
    ASSERT_EQ(RunTool("--describe --json '" + (dir_ / "d.json").string() + "'"), 0);
    const std::string json = Read(dir_ / "d.json");
    EXPECT_NE(json.find("\"result\": 0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"12\": 1415201102"), std::string::npos) << json;
}

TEST_F(AAXHostTool, RendersNotesAndKeepsChunksBetweenRuns) {
    // The temporary stream closes at the end of the statement, so the notes are on disk before the
    // tool starts.
    std::ofstream(dir_ / "n.txt") << "0 0.1 60 100\n0.05 0.1 64 90 2\n";
    const std::string wav = (dir_ / "o.wav").string(), chunk = (dir_ / "c.elck").string();
    ASSERT_EQ(RunTool("--notes '" + (dir_ / "n.txt").string() + "' --seconds 0.25 --rate 44100 --frames 100 "
                      "--instances 2 --set MasterBypassID=1 --out '" + wav + "' --save-chunk elck='" + chunk + "'"),
              0);
    // 0.25 s of stereo 32-bit float at 44.1 kHz after the header.
    EXPECT_GE(fs::file_size(wav), 11025u * 2u * 4u);
    EXPECT_GT(fs::file_size(chunk), 56u);
    // A separate process, so the chunk can reach it only through the file.
    EXPECT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --load-chunk elck='" + chunk + "'"), 0);

    std::string cut = Read(chunk);
    // One byte short is enough for the tool to refuse the chunk with exit code 1.
    cut.pop_back();
    std::ofstream(dir_ / "cut.elck", std::ios::binary) << cut;
    EXPECT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --load-chunk elck='" + (dir_ / "cut.elck").string() + "'"),
              1);
    // The instrument's plug-in beside the bundle is hosted: its parameters
    // exist, an identifier beyond them does not.
    EXPECT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --set 12=0.5"), 0);
    EXPECT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --set 999999=0.5"), 1);
}

TEST_F(AAXHostTool, ChunksSavedToFilesComeBackTheSameInALaterRun) {
    const std::string product = (dir_ / "a.tzan").string(), controls = (dir_ / "a.elck").string();
    const std::string wav = (dir_ / "o.wav").string();
    ASSERT_EQ(RunTool("--seconds 0.01 --set 20161=0.35 --out '" + wav + "' --save-chunk TZAN='" + product +
                      "' --save-chunk elck='" + controls + "'"),
              0);
    EXPECT_GT(fs::file_size(product), 60u);
    const std::string product2 = (dir_ / "b.tzan").string(), controls2 = (dir_ / "b.elck").string();
    // This run sets no parameter itself: what it saves has to come from the two loaded chunks.
    ASSERT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --load-chunk TZAN='" + product + "' --load-chunk elck='" +
                      controls + "' --save-chunk TZAN='" + product2 + "' --save-chunk elck='" + controls2 + "'"),
              0);
    EXPECT_EQ(Read(product2), Read(product)) << "the plug-in's state as it was saved";
    EXPECT_EQ(Read(controls2), Read(controls)) << "the AAX parameters' values as they were saved";

    // A product chunk whose length prefix runs past its end is refused.
    std::string bad = Read(product);
    bad.resize(bad.size() - 1);
    // The prefix is set to the whole file's size, its own four bytes included. For a file cut to
    // 60 bytes it says 60 while only 56 follow.
    const int32_t size = int32_t(bad.size());
    std::memcpy(bad.data(), &size, 4);
    std::ofstream(dir_ / "bad.tzan", std::ios::binary) << bad;
    EXPECT_EQ(RunTool("--seconds 0.01 --out '" + wav + "' --load-chunk TZAN='" + (dir_ / "bad.tzan").string() + "'"),
              1);
}

}  // namespace
}  // namespace Quillon::test
