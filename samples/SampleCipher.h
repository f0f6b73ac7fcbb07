#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/OpenSSLInitializer.h>

namespace Quillon::Processor {

// The AES-256-CBC cipher of encrypted ".vemx" samples (Base64 text of the
// ciphertext of an audio file).
//
// The key and initialisation vector are never part of the program: they come
// from a key file (see ReadSampleKeyFile for its format) whose path is given by
// the environment variable TZ_SAMPLE_KEY_FILE or, when that is unset, found as
// "sample.key" through the resource folders. Neither the key nor the IV is ever
// logged. Without a usable key file no cipher exists and encrypted samples are
// refused with a log line.
//
// OpenSSL support is held (one Poco::Crypto::OpenSSLInitializer) for as long as
// the cipher exists. Used on one thread at a time (the sample worker).
class SampleCipher {
public:
    static constexpr const char* kAlgorithm = "aes-256-cbc";
    static constexpr size_t kKeyBytes = 32;
    static constexpr size_t kIvBytes = 16;

    // Throws std::invalid_argument for a key of other than 32 bytes or an IV of
    // other than 16, and Poco::Exception when OpenSSL refuses the cipher.
    SampleCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv);
    SampleCipher(const SampleCipher&) = delete;
    SampleCipher& operator=(const SampleCipher&) = delete;

    // Base64 text -> plain bytes; throws a std::exception on malformed
    // Base64 (std::runtime_error), a wrong key or corrupt ciphertext
    // (Poco::Exception).
    std::string DecryptBase64(const std::string& text);
    // Plain bytes -> Base64 text (line-broken), the format DecryptBase64 reads.
    std::string EncryptBase64(const std::string& plain);

private:
    Poco::Crypto::OpenSSLInitializer openssl_;  // before the cipher: released after it
    Poco::Crypto::Cipher::Ptr cipher_;
};

// Environment variable naming the key file.
inline constexpr const char* kSampleKeyFileVariable = "TZ_SAMPLE_KEY_FILE";
// Key file name looked for in the resource folders.
inline constexpr const char* kSampleKeyFileName = "sample.key";

// Reads a key file: a small regular text file whose first two non-blank lines
// that do not start with '#' are the key (64 hexadecimal digits, 32 bytes) and
// the initialisation vector (32 hexadecimal digits, 16 bytes). Surrounding
// blanks are ignored. False, with a reason that never quotes the file's
// content, when the file cannot be read or is malformed.
bool ReadSampleKeyFile(const std::string& path, std::vector<uint8_t>& key, std::vector<uint8_t>& iv,
                       std::string& reason);

// The key file's path: $TZ_SAMPLE_KEY_FILE when set and not empty, else
// "sample.key" found through the resource folders; empty when neither.
std::string FindSampleKeyFile();

// Builds the cipher from key bytes; null, with a log line, when they are
// unusable.
std::unique_ptr<SampleCipher> CreateSampleCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv);

// Builds the cipher from the key file setting; null, with one log line saying
// why and that encrypted samples will not load, when there is no usable key
// file. The key bytes are wiped from memory once the cipher holds them.
std::unique_ptr<SampleCipher> CreateSampleCipherFromSetting();

}  // namespace Quillon::Processor
