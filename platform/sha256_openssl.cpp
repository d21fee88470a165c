/*
 * Hashes through one OpenSSL digest context kept behind `state_`; the first failed step sets
 * `failed_`, which turns later updates into no-ops and makes finish return false.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace {

EVP_MD_CTX* ctx(void* state) {
    return static_cast<EVP_MD_CTX*>(state);
}

void to_hex(const unsigned char* digest, unsigned n, char hex[SHA256_HEX]) {
    static const char DIGITS[] = "0123456789abcdef";
    for (unsigned i = 0; i < n && 2 * i + 1 < SHA256_HEX; ++i) {
        // High nibble first: 0xA7 becomes "a7"; 32 bytes fill hex[0] to hex[63], leaving hex[64]
        // for the NUL.
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 15];
    }
    hex[SHA256_HEX - 1] = '\0';
}

}  // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
    failed_ = state_ == nullptr || EVP_DigestInit_ex(ctx(state_), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx(state_));
}

void Sha256::update(const void* data, size_t size) {
    if (!failed_ && size > 0) failed_ = EVP_DigestUpdate(ctx(state_), data, size) != 1;
}

bool Sha256::finish(char hex[SHA256_HEX]) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    hex[0] = '\0';
    if (failed_ || EVP_DigestFinal_ex(ctx(state_), digest, &n) != 1 || n != 32) return false;
    // The finalised context takes no more data without a new init, so a second finish returns
    // false with `hex` empty.
    failed_ = true;  // once only
    to_hex(digest, n, hex);
    return true;
}

void sha256_prepare() {
    Sha256 h;
    char hex[SHA256_HEX];
    h.finish(hex);
}
