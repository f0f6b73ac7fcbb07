// Loading inputs that must not be trusted: an encrypted file too large to
// read, audio-file libraries that someone else could have planted, and the
// info left behind by an empty path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "infra/Resources.h"
#include "samples/KestrionSampleManager.h"
#include "samples/SampleCipher.h"
#include "audiofile/sndfile_wrapper.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon::test;
using Quillon::Processor::KestrionSampleManager;
using Quillon::Processor::SampleCipher;

// What a case did: its result in words and the file it was about.
struct Outcome {
    // Compared word for word with the case's expected result; a text starting with "skipped" takes
    // the case out of the checks.
    std::string result;
    std::string file;
};

// Resolves symbolic links so that two names of one file compare equal, such as libsndfile.so.1 and
// the versioned file it usually points to. A path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// The system's libsndfile, as the loader finds it by name.
const std::string& SystemLibrary() {
    // Looked up once, on the first call; the temporary library object is gone afterwards and its
    // file name is kept as a copy.
    static const std::string file = SndFileLibrary({"libsndfile.so.1"}).GetLoadedFile();
    return file;
}

// The library lookup of a host whose image lies at <t>/app/data/host.so (its
// first shared folder is <t>/app/data/Shared) and whose working folder is
// <t>/work; relative is where a working copy of the real library is planted
// as "libsndfile-2.so", prepare then changes its owner or permissions.
Outcome LookUpWithPlantedLibrary(const TempFolder& t, const std::string& relative,
                                 const std::function<void(const std::string&)>& prepare = {}) {
    ::chmod(t.MakeFolder("app/data/Shared").c_str(), 0755);
    const std::string planted = t / relative;
    std::filesystem::create_directories(std::filesystem::path(planted).parent_path());
    // Planting a copy of the real library means it could load if chosen, so a refusal cannot come
    // from a broken file.
    std::filesystem::copy_file(RealPath(SystemLibrary()), planted);
    ::chmod(planted.c_str(), 0644);
    // Runs after the mode is set to 0644, which would otherwise undo a change of permissions made
    // by prepare.
    if (prepare)
        prepare(planted);
    Quillon::Resources resources(t / "app/data/host.so", t / "ProgramData");
    // The working folder has to change before the lookup: a search by bare name there would find
    // work/libsndfile-2.so.
    ScopedCwd cwd(t.MakeFolder("work"));
    SndFileLibrary library(SndFileLibrary::DefaultCandidates(resources));
    const std::string loaded = RealPath(library.GetLoadedFile());
    // The copy has the system library's content, so only the resolved path tells which was loaded.
    if (loaded == RealPath(planted))
        return {"planted copy", planted};
    return {loaded == RealPath(SystemLibrary()) ? "system library" : "other: " + loaded, planted};
}

Outcome OversizedEncryptedSample(const TempFolder& t) {
    const std::string path = t / "huge.vemx";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Growing the file by ftruncate writes no data, so one byte past the limit costs almost no
    // disk space. A setup failure throws, so it cannot be taken for a refusal.
    if (fd < 0 || ::ftruncate(fd, int64_t(KestrionSampleManager::kMaxEncryptedFileBytes) + 1) != 0)
        throw std::runtime_error("cannot make the sparse file");
    ::close(fd);
    KestrionSampleManager manager(
        std::make_unique<SampleCipher>(std::vector<uint8_t>(32, 7), std::vector<uint8_t>(16, 9)),
        KestrionSampleManager::WorkerStart::Later);
    if (!RequestAndSettle(manager, 0, path))
        return {"still loading", path};
    const auto* sample = manager.GetSample(0);
    return {!sample ? "no sample" : sample->IsEmpty() ? "empty sample" : "a sample", path};
}

Outcome EmptyPathAfterAnOpen(const TempFolder& t) {
    const std::string path = t / "tone.wav";
    WriteBytes(path, MakeWav({Ramp(4800, 0.5f), Ramp(4800, 0.5f)}));
    SndFileWrapper reader;
    // The first open must leave non-zero info behind, or the clearing checked below would show
    // nothing.
    if (!reader.Open(path.c_str(), sndfile::SFM_READ) || reader.GetInfo().frames != 4800)
        return {"first open failed", path};
    // An empty path counts as success with nothing open, which is why the return value and IsOpen
    // are reported separately.
    const bool opened = reader.Open("", sndfile::SFM_READ);
    const sndfile::SF_INFO& info = reader.GetInfo();
    const bool cleared = info.frames == 0 && info.samplerate == 0 && info.channels == 0 && info.format == 0;
    return {std::string(opened ? "true" : "false") + (reader.IsOpen() ? ", open" : ", nothing open") +
                (cleared ? ", info cleared" : ", info kept"),
            path};
}

std::string Fill(std::string text, const std::string& file) {
    // Each placeholder is replaced wherever it occurs, as {file} does twice in the oversized case.
    // The search restarts from the beginning, so a value containing its own placeholder would
    // never end the loop.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{file}", file}, {"{system}", SystemLibrary()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// Each case with its result and the log line it must leave ({file}: the
// case's file, {system}: the system library) and one it must not.
TEST(LoadingSafety, UntrustedInputsTable) {
    const uint64_t limit = KestrionSampleManager::kMaxEncryptedFileBytes;
    struct Case {
        const char* name;
        std::function<Outcome(const TempFolder&)> run;
        const char* result;
        std::string line;
        std::string absent;
    };
    const Case cases[] = {
        {"oversized .vemx (sparse file)", OversizedEncryptedSample, "empty sample",
         "KestrionSampleManager::LoadEncryptedSampleOnWorkerThread caught an exception with sample {file} -> file too "
         "large (" +
             std::to_string(limit + 1) + " bytes, at most " + std::to_string(limit) + "): {file}",
         ""},
        {"library planted in the working folder",
         [](const TempFolder& t) { return LookUpWithPlantedLibrary(t, "work/libsndfile-2.so"); }, "system library",
         "libsndfile: loaded {system}", "libsndfile: loaded {file}"},
        {"library in a world-writable shared folder",
         [](const TempFolder& t) {
             // Only the folder is opened up; the file keeps mode 0644, so the refusal must come
             // from the folder check.
             return LookUpWithPlantedLibrary(t, "app/data/Shared/libsndfile-2.so", [&t](const std::string&) {
                 ::chmod((t / "app/data/Shared").c_str(), 0777);
             });
         },
         "system library",
         "libsndfile: not loading {file} (its folder is writable by group or others); the system library is used",
         "libsndfile: loaded {file}"},
        {"library owned by another user",
         [](const TempFolder& t) {
             // Set inside the callback, during the lookup. When chown fails the file still belongs
             // to the current user, so the lookup's outcome says nothing and is replaced by a
             // skip.
             bool changed = true;
             Outcome o = LookUpWithPlantedLibrary(t, "app/data/Shared/libsndfile-2.so", [&](const std::string& p) {
                 changed = ::chown(p.c_str(), 4242, 4242) == 0;
             });
             return changed ? o : Outcome{"skipped: only root can give a file away", ""};
         },
         "system library", "libsndfile: not loading {file} (owned by another user); the system library is used",
         "libsndfile: loaded {file}"},
        {"library writable by others",
         [](const TempFolder& t) {
             // Mode 0646 adds write permission for others while the folder stays at 0755, so the
             // file's own mode decides.
             return LookUpWithPlantedLibrary(t, "app/data/Shared/libsndfile-2.so",
                                             [](const std::string& p) { ::chmod(p.c_str(), 0646); });
         },
         "system library", "libsndfile: not loading {file} (writable by group or others); the system library is used",
         "libsndfile: loaded {file}"},
        {"library in a shared folder only its owner may change",
         [](const TempFolder& t) { return LookUpWithPlantedLibrary(t, "app/data/Shared/libsndfile-2.so"); },
         "planted copy", "libsndfile: loaded {file}", "not loading"},
        {"empty path after a successful open", EmptyPathAfterAnOpen, "true, nothing open, info cleared",
         "libsndfile: Opened sample file {file}", "libsndfile error"},
    };
    // The lookup helper calls SystemLibrary too; a first call there would log inside the capture
    // and could supply the expected "loaded {system}" line by itself.
    SystemLibrary();  // found before any capture
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        ::chmod(t.Path().c_str(), 0755);
        LogCapture log(true);
        const Outcome o = c.run(t);
        if (o.result.rfind("skipped", 0) == 0) {
            std::cout << c.name << ": " << o.result << "\n";
            continue;
        }
        EXPECT_EQ(o.result, c.result);
        EXPECT_TRUE(log.Contains(Fill(c.line, o.file))) << Fill(c.line, o.file) << "\n" << log.Text();
        // An empty absent means no such check; searching for an empty string would find it in any
        // log.
        if (!c.absent.empty()) {
            EXPECT_FALSE(log.Contains(Fill(c.absent, o.file))) << log.Text();
        }
    }
}

// The limit of the whole-file reader holds at its exact size.
TEST(LoadingSafety, WholeFileReaderLimitIsInclusive) {
    TempFolder t;
    const std::string path = t.Write("ten.bin", "0123456789");
    std::string out;
    Quillon::Processor::ReadFileToString(path, out, 10);
    EXPECT_EQ(out, "0123456789");
    std::string untouched = "kept";
    // Ten bytes pass a limit of 10 and fail one of 9. The failing call must leave the output
    // string as it was, without partial content.
    EXPECT_THROW(Quillon::Processor::ReadFileToString(path, untouched, 9), std::runtime_error);
    EXPECT_EQ(untouched, "kept");
}

}  // namespace
