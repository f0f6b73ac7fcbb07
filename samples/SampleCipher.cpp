/*
 * Finds the sample key file, parses it and builds from it the cipher that decrypts Base64 sample
 * text. CreateSampleCipherFromSetting runs these steps in order and wipes its copies of the key
 * afterwards. A missing file, a malformed one or a cipher that cannot be built is logged and gives
 * a null pointer, so callers have to check for null. DecryptBase64 reports malformed text by
 * throwing instead.
 */
#include "samples/SampleCipher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/CryptoTransform.h>

#include "infra/Resources.h"
#include "log/Log.h"
#include "audiofile/RegularFile.h"

namespace Quillon::Processor {
namespace {

constexpr const char* kCategory = "audio_engine";
// A key file is two short lines; anything larger is not one.
constexpr size_t kMaxKeyFileBytes = 4096;

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again. The bytes are overwritten before clear, which sets the size to 0 and leaves the memory as
// it is.
void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty())
        ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

void Wipe(std::string& text) {
    if (!text.empty())
        ::explicit_bzero(text.data(), text.size());
    text.clear();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes exactly two digits per byte, in either case: "7f" becomes 7 * 16 + 15 = 127. A wrong
// length leaves out as it was, while a bad digit wipes what was decoded so far.
bool DecodeHex(std::string_view text, size_t bytes, std::vector<uint8_t>& out) {
    if (text.size() != 2 * bytes)
        return false;
    out.assign(bytes, 0);
    for (size_t i = 0; i < bytes; ++i) {
        const int hi = HexValue(text[2 * i]);
        const int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            Wipe(out);
            return false;
        }
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Dropping '\r' lets files with Windows line ends parse. A line of blanks alone comes back empty.
std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Base64 text (line breaks and blanks between groups allowed, as the encoder
// writes them) to bytes; throws std::runtime_error on anything else.
std::string DecodeBase64(const std::string& text) {
    // EVP_DecodeUpdate takes the length as an int, so a longer text would not survive the cast
    // below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("Base64 text too long");
    // Four characters give at most three bytes; the extra 3 cover the remainder of the division,
    // so 10 characters reserve 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    if (!context)
        throw std::bad_alloc();
    EVP_DecodeInit(context);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    int n = 0;
    int tail = 0;
    // EVP_DecodeUpdate returns 0 as well as 1 on success and -1 on error, hence the test for >= 0.
    // The final call writes behind the n bytes already stored.
    const bool ok = EVP_DecodeUpdate(context, out, &n, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size())) >= 0 &&
                    EVP_DecodeFinal(context, out + n, &tail) >= 0;
    EVP_ENCODE_CTX_free(context);
    if (!ok)
        throw std::runtime_error("malformed Base64 text");
    bytes.resize(static_cast<size_t>(n + tail));
    return bytes;
}

}  // namespace

SampleCipher::SampleCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
    if (key.size() != kKeyBytes || iv.size() != kIvBytes)
        throw std::invalid_argument("the sample key must be 32 bytes and its initialisation vector 16 bytes");
    Poco::Crypto::CipherKey cipherKey(kAlgorithm, key, iv);
    cipher_ = Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey);
}

std::string SampleCipher::DecryptBase64(const std::string& text) {
    // Base64 in one bulk call and the decryption straight between two
    // buffers: no stream copies of the text, and a fraction of the time of a
    // character-by-character stream decoder.
    const std::string ciphertext = DecodeBase64(text);
    Poco::Crypto::CryptoTransform::Ptr decryptor = cipher_->createDecryptor();
    const auto block = static_cast<std::streamsize>(decryptor->blockSize());
    // The transform can hold back or release a block beyond its input size, so two blocks are
    // added. With 48 bytes of ciphertext and a 16-byte block that is 80 bytes, cut down at the end
    // to what was written.
    std::string plain(ciphertext.size() + 2 * static_cast<size_t>(block), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const auto capacity = static_cast<std::streamsize>(plain.size());
    std::streamsize n = decryptor->transform(reinterpret_cast<const unsigned char*>(ciphertext.data()),
                                             static_cast<std::streamsize>(ciphertext.size()), out, capacity);
    n += decryptor->finalize(out + n, capacity - n);
    plain.resize(static_cast<size_t>(n));
    return plain;
}

std::string SampleCipher::EncryptBase64(const std::string& plain) {
    return cipher_->encryptString(plain, Poco::Crypto::Cipher::ENC_BASE64);
}

// Returns true with both vectors filled, or false with a reason that can be logged. The first two
// lines that are neither blank nor start with '#' are the key and the initialisation vector; later
// lines are not looked at.
bool ReadSampleKeyFile(const std::string& path, std::vector<uint8_t>& key, std::vector<uint8_t>& iv,
                       std::string& reason) {
    const RegularFileOpen opened = OpenRegularFileForReading(path.c_str());
    if (opened.fd < 0) {
        reason = opened.error;
        return false;
    }
    const int fd = opened.fd;
    // The one byte above the limit tells a file of exactly 4096 bytes, which is accepted, from a
    // larger one.
    std::string text(kMaxKeyFileBytes + 1, '\0');
    size_t got = 0;
    // read may deliver less than asked for or be interrupted by a signal, so it is repeated until
    // the buffer is full or nothing more comes.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > kMaxKeyFileBytes) {
        Wipe(text);
        reason = "the key file is larger than a key file can be: " + path;
        return false;
    }
    text.resize(got);

    std::string_view lines[2];
    size_t found = 0;
    std::string_view rest(text);
    while (!rest.empty() && found < 2) {
        const size_t end = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        lines[found++] = line;
    }
    const bool ok = found == 2 && DecodeHex(lines[0], SampleCipher::kKeyBytes, key) &&
                    DecodeHex(lines[1], SampleCipher::kIvBytes, iv);
    // The views in lines point into text, so it can be wiped only after both have been decoded.
    Wipe(text);
    if (!ok) {
        // The key may already be decoded when the second line turns out to be bad, so both are
        // wiped.
        Wipe(key);
        Wipe(iv);
        reason = "the key file must hold two lines of hexadecimal digits (64 for the key, 32 for the "
                 "initialisation vector): " +
                 path;
        return false;
    }
    return true;
}

std::string FindSampleKeyFile() {
    // The environment variable comes before the resource folders; set but empty, it counts as
    // unset. secure_getenv ignores it in a process with raised privileges, such as a setuid
    // program.
    if (const char* fromEnvironment = ::secure_getenv(kSampleKeyFileVariable); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    std::string path;
    if (Resources::GetInstance()->FindFile(kSampleKeyFileName, path, false, true))
        return path;
    return {};
}

std::unique_ptr<SampleCipher> CreateSampleCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
    try {
        // The constructor throws on wrong key sizes, and the cipher library may throw too; both
        // end here as a log line and a null pointer.
        return std::make_unique<SampleCipher>(key, iv);
    } catch (const std::exception& e) {
        CLog::Log(kCategory, kLogError, "sample key: cannot build the sample cipher (", e.what(),
                  "); encrypted samples will not load");
        return nullptr;
    }
}

std::unique_ptr<SampleCipher> CreateSampleCipherFromSetting() {
    const std::string path = FindSampleKeyFile();
    if (path.empty()) {
        CLog::Log(kCategory, kLogWarning, "sample key: no key file (set ", kSampleKeyFileVariable, " or install ",
                  kSampleKeyFileName, " in a resource folder); encrypted samples will not load");
        return nullptr;
    }
    std::vector<uint8_t> key;
    std::vector<uint8_t> iv;
    std::string reason;
    if (!ReadSampleKeyFile(path, key, iv, reason)) {
        CLog::Log(kCategory, kLogError, "sample key: ", reason, "; encrypted samples will not load");
        return nullptr;
    }
    // A failed build returns null instead of throwing, so the two wipes below are reached in that
    // case too.
    std::unique_ptr<SampleCipher> cipher = CreateSampleCipher(key, iv);
    Wipe(key);
    Wipe(iv);
    return cipher;
}

}  // namespace Quillon::Processor
