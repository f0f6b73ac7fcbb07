/*
 * Checks what a slot holds after an encrypted file was requested for it, and which key files and
 * key sizes are accepted. The fixture's tests build a manager with Make, with or without a cipher,
 * then write a file into the temporary folder and hand its path to Load, which must settle before
 * the slot is read. Failures show in the emptied slot and in the captured log. The key tests need
 * no manager: they read key text directly or through the environment variable.
 */
#include "samples/KestrionSampleManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <cctype>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "samples/SampleCipher.h"
#include "tests/samples/SampleTestSupport.h"

// Encrypted samples and the sample key setting. Keys are made up by the test;
// fixtures are encrypted here with the cipher under test.
namespace {

using namespace Quillon::test;
using Quillon::dsp::SmartSampleData;
using Quillon::Processor::KestrionSampleManager;
using Quillon::Processor::SampleCipher;

// Deterministic bytes, so that every run decrypts (and fails to decrypt) alike.
std::vector<uint8_t> TestBytes(size_t n, uint32_t seed) {
    // The standard fixes mt19937's output for a given seed, so the bytes agree on every library;
    // each one is the low eight bits of one output.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// Two lower-case digits per byte, high half first, without separators: 0x3f gives "3f", and a
// 32-byte key gives 64 characters.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The IV has its own seed because TestBytes(16, seed) would repeat the first half of the key.
struct TestKey {
    explicit TestKey(uint32_t seed = 1) : key(TestBytes(32, seed)), iv(TestBytes(16, seed + 1000)) {}
    std::vector<uint8_t> key;
    std::vector<uint8_t> iv;
    // A new cipher on each call, since Make takes ownership of the one it is given while the test
    // goes on encrypting with the same key.
    std::unique_ptr<SampleCipher> Cipher() const { return std::make_unique<SampleCipher>(key, iv); }
    std::string FileText() const { return "# test key\n" + Hex(key) + "\n\n  " + Hex(iv) + "  \n"; }
};

// Make has to come before Load and Sample, which dereference the manager, null until then. Members
// are destroyed in reverse order, so the manager is gone before its folder.
class EncryptedSamples : public ::testing::Test {
protected:
    void Make(std::unique_ptr<SampleCipher> cipher) {
        manager = std::make_unique<KestrionSampleManager>(std::move(cipher), KestrionSampleManager::WorkerStart::Later);
    }
    void Load(unsigned slot, const std::string& path) { ASSERT_TRUE(RequestAndSettle(*manager, slot, path)); }
    std::string Encrypted(const std::string& name, const std::string& plain, const TestKey& k) {
        const std::string path = folder / name;
        WriteBytes(path, k.Cipher()->EncryptBase64(plain));
        return path;
    }
    const SmartSampleData* Sample(unsigned slot) const { return manager->GetSample(slot); }

    TempFolder folder;
    TestKey key;
    std::unique_ptr<KestrionSampleManager> manager;
};

// Round trip: a stereo WAV encrypted with the test key loads normalised,
// without its instrument chunk, at its own rate.
TEST_F(EncryptedSamples, RoundTripWithTestKey) {
    Make(key.Cipher());
    WavFormat format;
    format.rate = 44100;
    format.floatData = true;
    // Stored in the file so that the base note of 0 expected below shows a skipped chunk, not an
    // absent one.
    format.baseNote = 60;
    const std::string path = Encrypted("pad.vemx", MakeWav({Ramp(4410, 0.25f), Ramp(4410, -0.5f)}, format), key);
    Load(4, path);
    const SmartSampleData* s = Sample(4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetNumChannels(), 2);
    EXPECT_EQ(s->GetNumFrames(), 4410u);
    EXPECT_FLOAT_EQ(s->GetSampleRate(), 44100.0f);
    // One gain serves both channels: the larger peak, 0.5 on the right, gives 1 / 0.5 = 2, and the
    // last right frame goes from -0.5 to -1.
    EXPECT_FLOAT_EQ(s->GetGain(), 2.0f);
    EXPECT_FLOAT_EQ(s->GetRight()[4409], -1.0f);
    EXPECT_EQ(s->GetInstrument().basenote, 0) << "the instrument chunk is not read on this route";
}

// ".vemx" anywhere in the path (case-sensitive) selects the encrypted route.
TEST_F(EncryptedSamples, RouteTable) {
    Make(key.Cipher());
    const std::string wav = MakeWav({Ramp(960, 0.5f)});
    struct Case {
        const char* name;
        bool encrypted;
    };
    const Case cases[] = {{"pad.vemx.wav", true}, {"dir.vemx/pad", true}, {"pad.VEMX", false}, {"pad.wav", false}};
    unsigned slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder / c.name;
        folder.MakeFolder("dir.vemx");
        // The content matches the expected route, encrypted or plain, so 960 frames come out only
        // if the manager chose that route.
        if (c.encrypted)
            path = Encrypted(c.name, wav, key);
        else
            WriteBytes(path, wav);
        Load(slot, path);
        ASSERT_NE(Sample(slot), nullptr);
        EXPECT_EQ(Sample(slot)->GetNumFrames(), 960u);
        // A fresh slot per row keeps an earlier sample, also 960 frames long, from passing for
        // this one.
        ++slot;
    }
}

// Without a key an encrypted sample is refused with a clear line and the slot
// is emptied; plain samples still load.
TEST_F(EncryptedSamples, MissingKeyRefusesWithLogLine) {
    LogCapture log;
    Make(nullptr);
    const std::string plain = folder / "plain.wav";
    WriteBytes(plain, MakeWav({Ramp(960, 0.5f)}));
    // Fills slot 0, so that its being empty later shows the refused request cleared it.
    Load(0, plain);
    const std::string path = Encrypted("a.vemx", MakeWav({Ramp(960, 0.5f)}), key);
    Load(0, path);
    ASSERT_NE(Sample(0), nullptr);
    EXPECT_TRUE(Sample(0)->IsEmpty());
    EXPECT_TRUE(log.Contains("KestrionSampleManager: encrypted sample refused, no sample key is configured "
                             "(TZ_SAMPLE_KEY_FILE): " +
                             path));
    // The key never appears in the log.
    EXPECT_FALSE(log.Contains(Hex(key.key)));
}

// Corrupt encrypted files fail cleanly: the slot (which held a sample) is
// emptied, and decoding errors are logged with the handler's line.
TEST_F(EncryptedSamples, CorruptFilesEmptyTheSlot) {
    LogCapture log;
    Make(key.Cipher());
    const std::string wav = MakeWav({Ramp(960, 0.5f)});
    const std::string good = key.Cipher()->EncryptBase64(wav);
    const TestKey otherKey(2);
    struct Case {
        const char* name;
        std::string content;
        // Whether the handler's line is expected: true where decoding throws, false where the text
        // decodes but holds no audio or the file has no content.
        bool logged;
    };
    const Case cases[] = {
        {"bad base64", "@@@ this is not base64 !!!", true},
        {"wrong key", otherKey.Cipher()->EncryptBase64(wav), true},
        {"truncated ciphertext", good.substr(0, good.size() / 2), true},
        {"decrypts to no audio", key.Cipher()->EncryptBase64("just some text, no audio"), false},
        {"empty file", "", false},
    };
    const std::string plain = folder / "plain.wav";
    WriteBytes(plain, wav);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(2, plain);
        ASSERT_FALSE(Sample(2)->IsEmpty());
        const std::string path = folder / (std::string(c.name) + ".vemx");
        WriteBytes(path, c.content);
        Load(2, path);
        ASSERT_NE(Sample(2), nullptr);
        EXPECT_TRUE(Sample(2)->IsEmpty());
        // The log collects over all rows; the row's own path in the searched text ties the line to
        // this one.
        EXPECT_EQ(log.Contains("KestrionSampleManager::LoadEncryptedSampleOnWorkerThread caught an exception with "
                               "sample " +
                               path + " -> "),
                  c.logged);
    }
}

TEST_F(EncryptedSamples, MissingFileEmptiesTheSlotSilently) {
    LogCapture log;
    Make(key.Cipher());
    Load(1, Encrypted("there.vemx", MakeWav({Ramp(960, 0.5f)}), key));
    ASSERT_FALSE(Sample(1)->IsEmpty());
    const std::string missing = folder / "gone.vemx";
    Load(1, missing);
    EXPECT_TRUE(Sample(1)->IsEmpty());
    EXPECT_FALSE(log.Contains("gone.vemx"));
}

TEST_F(EncryptedSamples, NonRegularFileIsRefusedWithoutBlocking) {
    LogCapture log;
    Make(key.Cipher());
    // Opening a FIFO for reading normally waits until a writer opens it, and none does here; a
    // loader that did so would not settle.
    const std::string fifo = MakeFifo(folder, "pipe.vemx");
    Load(7, fifo);
    ASSERT_NE(Sample(7), nullptr);
    EXPECT_TRUE(Sample(7)->IsEmpty());
    EXPECT_TRUE(log.Contains("caught an exception with sample " + fifo + " -> not a regular file: " + fifo));
}

// Two slots waiting on one failing encrypted load both end empty and idle.
TEST_F(EncryptedSamples, WaitersOfAFailedLoadAreReleased) {
    Make(key.Cipher());
    const std::string path = folder / "bad.vemx";
    WriteBytes(path, "not base64 ###");
    // Queued without waiting, so that slot 9 asks for the same path while this request may still
    // be open; both slots are checked after the second settles.
    ASSERT_TRUE(manager->RequestSample(3, path.data(), path.size()));
    Load(9, path);
    EXPECT_TRUE(Sample(3)->IsEmpty());
    EXPECT_TRUE(Sample(9)->IsEmpty());
}

TEST(SampleKeyFile, FormatTable) {
    TempFolder folder;
    const TestKey k;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Dropping two digits leaves a 31-byte key and adding two makes a 17-byte IV; the row with 'g'
    // still has 64 characters, so only the digit is wrong. The oversized row is two valid lines
    // plus 5000 comment characters, 5098 bytes, so only its size can refuse it.
    const Case cases[] = {
        {"two lines", Hex(k.key) + "\n" + Hex(k.iv) + "\n", true},
        {"comments, blanks, CRLF and upper case", "# key\r\n\r\n" + Hex(k.key) + "\r\n  " + Hex(k.iv) + " \r\n", true},
        {"key too short", Hex(k.key).substr(2) + "\n" + Hex(k.iv) + "\n", false},
        {"iv too long", Hex(k.key) + "\n" + Hex(k.iv) + "00\n", false},
        {"not hexadecimal", std::string(63, 'a') + "g\n" + Hex(k.iv) + "\n", false},
        {"one line", Hex(k.key) + "\n", false},
        {"empty", "", false},
        {"oversized", Hex(k.key) + "\n" + Hex(k.iv) + "\n" + std::string(5000, '#'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        if (std::string(c.name).find("upper") != std::string::npos)
            for (char& ch : text)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string path = folder.Write("sample.key", "");
        WriteBytes(path, text);
        std::vector<uint8_t> key, iv;
        std::string reason;
        EXPECT_EQ(Quillon::Processor::ReadSampleKeyFile(path, key, iv, reason), c.ok) << reason;
        if (c.ok) {
            EXPECT_EQ(key, k.key);
            EXPECT_EQ(iv, k.iv);
        } else {
            // Nothing partial may be returned: in the row with the long IV the key line is valid,
            // yet key must stay empty.
            EXPECT_TRUE(key.empty() && iv.empty());
            EXPECT_EQ(reason.find(Hex(k.key)), std::string::npos);
        }
    }
    std::vector<uint8_t> key, iv;
    std::string reason;
    EXPECT_FALSE(Quillon::Processor::ReadSampleKeyFile(MakeFifo(folder, "fifo.key"), key, iv, reason));
}

// The setting: the environment variable names the key file; without a usable
// one no cipher exists and the log says encrypted samples will not load.
TEST(SampleKeyFile, CipherFromSetting) {
    TempFolder folder;
    const TestKey k;
    const std::string path = folder.Write("my.key", k.FileText());
    {
        ScopedEnv env(Quillon::Processor::kSampleKeyFileVariable, path);
        std::unique_ptr<SampleCipher> cipher = Quillon::Processor::CreateSampleCipherFromSetting();
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(cipher->DecryptBase64(k.Cipher()->EncryptBase64("secret bytes")), "secret bytes");
    }
    // Starts after the successful case, leaving only the two failing settings to produce the lines
    // checked at the end.
    LogCapture log;
    {
        ScopedEnv env(Quillon::Processor::kSampleKeyFileVariable, folder / "absent.key");
        EXPECT_EQ(Quillon::Processor::CreateSampleCipherFromSetting(), nullptr);
    }
    {
        ScopedEnv env(Quillon::Processor::kSampleKeyFileVariable, std::nullopt);
        EXPECT_EQ(Quillon::Processor::CreateSampleCipherFromSetting(), nullptr);
    }
    EXPECT_TRUE(log.Contains("encrypted samples will not load"));
    EXPECT_TRUE(log.Contains("sample key: no key file"));
}

// The constructor throws on a wrong size while CreateSampleCipher returns null. Each call has one
// wrong length: a key of 16 or 31 bytes, or an IV of 8.
TEST(SampleCipher, RejectsWrongKeySizes) {
    EXPECT_THROW(SampleCipher(TestBytes(16, 3), TestBytes(16, 4)), std::invalid_argument);
    EXPECT_THROW(SampleCipher(TestBytes(32, 3), TestBytes(8, 4)), std::invalid_argument);
    EXPECT_EQ(Quillon::Processor::CreateSampleCipher(TestBytes(31, 3), TestBytes(16, 4)), nullptr);
}

}  // namespace
