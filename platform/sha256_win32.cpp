/*
 * Computes SHA-256 through Windows CNG and gives the digest as lowercase hex. The constructor
 * opens the provider and hash, update feeds bytes, and finish extracts the digest once. A failure
 * in the constructor or update sticks in failed_, so later updates do nothing and finish returns
 * false.
 */
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include "platform/sha256.h"

namespace {

struct State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

State* st(void* state) {
    return static_cast<State*>(state);
}

bool ok(NTSTATUS s) {
    return s >= 0;
}

}  // namespace

Sha256::Sha256() : state_(new State) {
    State& s = *st(state_);
    failed_ = !ok(BCryptOpenAlgorithmProvider(&s.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
              !ok(BCryptCreateHash(s.alg, &s.hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    State* s = st(state_);
    // The hash goes before the provider it was created from; either handle is null if construction
    // failed early.
    if (s->hash) BCryptDestroyHash(s->hash);
    if (s->alg) BCryptCloseAlgorithmProvider(s->alg, 0);
    delete s;
}

void Sha256::update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (!failed_ && size > 0) {
        // CNG takes a 32-bit length, so 3 GiB goes in as three 1 GiB pieces.
        const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        failed_ = !ok(BCryptHashData(st(state_)->hash, const_cast<PUCHAR>(p), n, 0));
        p += n;
        size -= n;
    }
}

bool Sha256::finish(char hex[SHA256_HEX]) {
    static const char DIGITS[] = "0123456789abcdef";
    unsigned char digest[32];
    hex[0] = '\0';
    if (failed_ || !ok(BCryptFinishHash(st(state_)->hash, digest, sizeof digest, 0))) return false;
    // A finished hash cannot be reused, so this blocks further calls.
    failed_ = true;
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 15];
    }
    hex[64] = '\0';
    return true;
}

void sha256_prepare() {}
