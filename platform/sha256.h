// SHA-256 of a file's or a member's bytes for the JSON report: OpenSSL's libcrypto on Linux,
// the system's BCrypt on Windows. A build without it (ZANKU_SHA256 off) has no SHA256_BUILT
// and reports no hash.
#pragma once

#include <cstddef>

#ifdef ZANKU_SHA256
inline constexpr bool SHA256_BUILT = true;
#else
inline constexpr bool SHA256_BUILT = false;
#endif

// 64 lowercase hex digits and a NUL.
inline constexpr size_t SHA256_HEX = 65;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest in hex; false (and `hex` empty) when the library failed at any step.
    bool finish(char hex[SHA256_HEX]);

  private:
    void* state_ = nullptr;
    bool failed_ = false;
};

// Loads what the library loads at its first use, while the process may still open files: to
// be called before a reader child's filter goes on.
void sha256_prepare();
