/*
 * Builds small WAV files from ramps, in a temporary folder or in memory, and reads them back
 * through the libsndfile wrapper. The path is the same in most tests: the samples are encoded, the
 * reader opens the result, and the frames it returns are compared with the ramp they came from.
 * Other tests feed it input it has to refuse and check the reported reason, the log line or the
 * values left in the caller's buffers. A reader with nothing open answers calls with 0, false or
 * -1 instead of failing.
 */
#include "audiofile/sndfile_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/samples/SampleTestSupport.h"

namespace {

using namespace Quillon::test;
using Vector = SndFileWrapper::Vector;

// Whole-file reads: frame limits, de-interleaving, channel counts, and files
// whose header claims more frames than they hold.
TEST(SndFileWrapper, ReadAllFramesTable) {
    TempFolder folder;
    struct Case {
        const char* name;
        int channels;
        size_t frames;
        int rate;
        uint64_t limitMs;
        uint32_t claimedFrames;
        bool expectedResult;
        size_t expectedFrames;
    };
    // A limit of 0 means no limit; 500 ms at 48000 Hz is 24000 frames. In the last row 60000 ms
    // would allow 2646000 frames, so the end of the data stops the read after 300. Running out of
    // data early still counts as success.
    const Case cases[] = {
        {"mono limited to 500 ms", 1, 48000, 48000, 500, 0, true, 24000},
        {"mono without limit", 1, 48000, 48000, 0, 0, true, 48000},
        {"stereo over several reads (4096 + 4096 + 1808)", 2, 10000, 48000, 0, 0, true, 10000},
        // A header that claims more frames than the file holds.
        {"stereo truncated data", 2, 300, 44100, 0, 1000, true, 300},
        {"mono truncated data", 1, 300, 44100, 60000, 100000, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> channels;
        channels.push_back(Ramp(c.frames, 0.5f));
        // The second ramp has another slope and sign, so swapped or badly de-interleaved channels
        // would show.
        if (c.channels == 2)
            channels.push_back(Ramp(c.frames, -0.25f));
        WavFormat format;
        format.rate = c.rate;
        format.floatData = true;
        format.claimedFrames = c.claimedFrames;
        const std::string path = folder / "f.wav";
        WriteBytes(path, MakeWav(channels, format));

        SndFileWrapper reader;
        ASSERT_TRUE(reader.Open(path.c_str(), sndfile::SFM_READ));
        Vector left, right;
        EXPECT_EQ(reader.ReadAllFrames(left, right, c.limitMs), c.expectedResult);
        // Stops the test on a wrong size, because the loop below uses this size to index the
        // source ramps.
        ASSERT_EQ(left.size(), c.expectedFrames);
        EXPECT_EQ(right.size(), c.channels == 2 ? c.expectedFrames : 0u);
        // Checking one frame in 97 still samples each of the three reads: for 10000 frames it
        // covers 104 of them, up to frame 9991.
        for (size_t i = 0; i < left.size(); i += 97) {
            EXPECT_FLOAT_EQ(left[i], channels[0][i]) << i;
            if (c.channels == 2) {
                EXPECT_FLOAT_EQ(right[i], channels[1][i]) << i;
            }
        }
        // Aligned SSE loads need 16-byte addresses, which the vector's storage has to provide.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(left.data()) % 16, 0u);
        reader.Close();
    }
}

TEST(SndFileWrapper, ThreeChannelsLeaveBothVectorsUntouched) {
    TempFolder folder;
    const std::string path = folder / "three.wav";
    WriteBytes(path, MakeWav({Ramp(100, 0.1f), Ramp(100, 0.2f), Ramp(100, 0.3f)}));
    SndFileWrapper reader;
    ASSERT_TRUE(reader.Open(path.c_str(), sndfile::SFM_READ));
    // Different sizes and fill values reveal any resize, clear or write made before the channel
    // count is rejected.
    Vector left(3, 7.0f), right(2, 9.0f);
    EXPECT_FALSE(reader.ReadAllFrames(left, right, 0));
    EXPECT_EQ(left, Vector(3, 7.0f));
    EXPECT_EQ(right, Vector(2, 9.0f));
}

TEST(SndFileWrapper, EmptyPathOpensNothing) {
    SndFileWrapper reader;
    // An empty path counts as success although nothing is open, so a true result alone does not
    // mean there is a file to read. IsOpen() tells the two apart.
    EXPECT_TRUE(reader.Open("", sndfile::SFM_READ));
    EXPECT_FALSE(reader.IsOpen());
    float buffer[4];
    EXPECT_EQ(reader.ReadFrames(buffer, 4), 0);
    sndfile::SF_INSTRUMENT instrument{};
    EXPECT_FALSE(reader.GetInstrument(&instrument));
}

TEST(SndFileWrapper, InstrumentChunkIsRead) {
    TempFolder folder;
    const std::string path = folder / "note.wav";
    WavFormat format;
    format.baseNote = 67;
    WriteBytes(path, MakeWav({Ramp(480, 0.5f)}, format));
    SndFileWrapper reader;
    ASSERT_TRUE(reader.Open(path.c_str(), sndfile::SFM_READ));
    // Zeroed first, so the 67 checked below can only have come from the file.
    sndfile::SF_INSTRUMENT instrument{};
    EXPECT_TRUE(reader.GetInstrument(&instrument));
    EXPECT_EQ(instrument.basenote, 67);
}

// Paths that are not regular files are refused at once with the open-error
// line; a FIFO without a writer must not block the reading thread.
TEST(SndFileWrapper, NonRegularFilesAreRefusedWithoutBlocking) {
    TempFolder folder;
    LogCapture log;
    // A pipe, a folder with an audio file's name and a device that supplies endless zeros: the
    // name alone must not get any of them opened.
    const std::string paths[] = {MakeFifo(folder, "pipe.wav"), folder.MakeFolder("dir.wav"), "/dev/zero"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        SndFileWrapper reader;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(reader.Open(path.c_str(), sndfile::SFM_READ));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(reader.GetLastOpenFailure(), SndFileWrapper::OpenFailure::NotRegularFile);
        EXPECT_FALSE(reader.IsOpen());
        // The log line is matched from its source tag to the path, so a change to any part of that
        // text fails here.
        EXPECT_TRUE(log.Contains("sndfile_wrapper:309 [open_impl] libsndfile error: not a regular file: " + path));
    }
}

TEST(SndFileWrapper, UndecodableAndMissingFilesFailWithTheirReason) {
    TempFolder folder;
    LogCapture log;
    // This is a regular file that opens normally but holds no audio header, so it fails at
    // decoding and not at opening.
    const std::string garbage = folder.Write("garbage.wav", std::string(4000, 'x'));
    SndFileWrapper reader;
    EXPECT_FALSE(reader.Open(garbage.c_str(), sndfile::SFM_READ));
    EXPECT_EQ(reader.GetLastOpenFailure(), SndFileWrapper::OpenFailure::NotDecodable);
    EXPECT_STRNE(reader.GetLastErrorString(), "");
    const std::string missing = folder / "missing.wav";
    // The same reader is used again, so the reason from the first failure has to be replaced by
    // the new one.
    EXPECT_FALSE(reader.Open(missing.c_str(), sndfile::SFM_READ));
    EXPECT_EQ(reader.GetLastOpenFailure(), SndFileWrapper::OpenFailure::CannotOpen);
    EXPECT_TRUE(log.Contains("libsndfile error: No such file or directory: " + missing));
}

TEST(SndFileWrapper, MemoryFileSeekAndReadTable) {
    MemoryFile m(std::string(100, 'a'));
    struct Case {
        int64_t offset;
        int whence;
        int64_t position;
    };
    // The rows share one file, so each starts where the previous one ended: 10, then 10 + 5 = 15,
    // then 100 - 4 = 96. The unknown origin 7 leaves the position at 96. Seeking past the end to
    // 200 is accepted.
    const Case cases[] = {{10, SEEK_SET, 10}, {5, SEEK_CUR, 15}, {-4, SEEK_END, 96}, {3, 7, 96}, {200, SEEK_SET, 200}};
    for (const Case& c : cases)
        EXPECT_EQ(MemoryFile::Seek(c.offset, c.whence, &m), c.position) << c.offset << " " << c.whence;
    char buffer[16];
    EXPECT_EQ(MemoryFile::Read(buffer, 16, &m), 0);  // past the end
    MemoryFile::Seek(-1, SEEK_SET, &m);
    EXPECT_EQ(MemoryFile::Read(buffer, 16, &m), 0);  // before the start
    // Four bytes remain, so a request for 16 returns 4 and leaves the position at the end, 100.
    MemoryFile::Seek(-4, SEEK_END, &m);
    EXPECT_EQ(MemoryFile::Read(buffer, 16, &m), 4);
    EXPECT_EQ(MemoryFile::Tell(&m), 100);
    // The memory file is read-only: a write reports 0 bytes and the length stays 100.
    EXPECT_EQ(MemoryFile::Write(buffer, 4, &m), 0);
    EXPECT_EQ(MemoryFile::GetLength(&m), 100);
    // Offsets that would overflow saturate instead.
    MemoryFile::Seek(INT64_MAX - 1, SEEK_SET, &m);
    // The plain sum would exceed the signed 64-bit range, which is undefined behaviour in C++.
    EXPECT_EQ(MemoryFile::Seek(INT64_MAX, SEEK_CUR, &m), INT64_MAX);
}

TEST(SndFileWrapper, OpensAudioFromMemory) {
    const std::string wav = MakeWav({Ramp(600, 0.5f), Ramp(600, -0.5f)}, WavFormat{22050, true});
    MemoryFile memory(wav);
    SndFileWrapper reader;
    ASSERT_TRUE(reader.OpenMemoryFile(memory));
    EXPECT_EQ(reader.GetInfo().samplerate, 22050);
    Vector left, right;
    EXPECT_TRUE(reader.ReadAllFrames(left, right, 60000));
    EXPECT_EQ(left.size(), 600u);
    // A ramp ends on the value it was given, so the last right sample also shows that the read
    // reached the final frame.
    EXPECT_FLOAT_EQ(right.back(), -0.5f);
    reader.Close();

    // The reader has been closed and is used again, this time on bytes that libsndfile cannot
    // recognise.
    MemoryFile notAudio(std::string("hello, this is no audio file"));
    EXPECT_FALSE(reader.OpenMemoryFile(notAudio));
}

TEST(SndFileLibrary, UnloadableLibraryThrowsWithThePathTried) {
    try {
        SndFileLibrary library({"/nonexistent/libsndfile-2.so"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // A search backwards from position 0 can match only at the start, so this is a prefix
        // test. The text after the prefix comes from the system's loader and varies.
        EXPECT_EQ(std::string(e.what()).rfind("ERROR : unable to load libsndfile at /nonexistent/libsndfile-2.so: ", 0),
                  0u)
            << e.what();
    }
}

// Seeking reads on from the frame asked for; nothing open or a negative
// frame gives -1.
TEST(SndFileWrapper, SeekFrameReadsOnFromThere) {
    TempFolder folder;
    const std::string path = folder / "ramp.wav";
    WavFormat format;
    format.floatData = true;
    WriteBytes(path, MakeWav({Ramp(1000, 1.0f)}, format));
    SndFileWrapper reader;
    float buffer[4];
    EXPECT_EQ(reader.SeekFrame(10), -1);
    ASSERT_TRUE(reader.Open(path.c_str(), sndfile::SFM_READ));
    const std::vector<float> ramp = Ramp(1000, 1.0f);
    // The targets go forward, then back, then to the last four frames: 996 + 4 = 1000. Checking
    // the first and last sample of each read shows that it continues from the target without a
    // gap.
    for (const sndfile::sf_count_t frame : {500, 3, 996}) {
        EXPECT_EQ(reader.SeekFrame(frame), frame);
        ASSERT_EQ(reader.ReadFrames(buffer, 4), 4);
        EXPECT_FLOAT_EQ(buffer[0], ramp[static_cast<size_t>(frame)]);
        EXPECT_FLOAT_EQ(buffer[3], ramp[static_cast<size_t>(frame) + 3]);
    }
    EXPECT_EQ(reader.SeekFrame(-1), -1);
}

}  // namespace
