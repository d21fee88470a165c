/* Sample code for the decoder's cross-check: integer, 64-bit and bit arithmetic. */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef signed char s8;

/* Inverting on entry and exit lets calls chain: one call's result passed as crc for the next block
   gives the same value as a single call over both. */
u32 crc32_update(u32 crc, const unsigned char* p, u32 n) {
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        /* The negated low bit is all ones or zero, so the constant is mixed in only when a 1 is
           shifted out. */
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
    }
    return ~crc;
}

/* Double-and-add: r + a * b keeps its value modulo m. m must be nonzero and at most 2^63, or the
   sums can wrap. */
u64 mul_mod(u64 a, u64 b, u64 m) {
    u64 r = 0;
    a %= m;
    while (b) {
        if (b & 1) r = (r + a) % m;
        a = (a << 1) % m;
        b >>= 1;
    }
    return r;
}

long long div_round(long long a, long long b) { return (a + b / 2) / b; }

u32 rotl(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

u32 popcount(u32 x) {
    x = x - ((x >> 1) & 0x55555555);
    x = (x & 0x33333333) + ((x >> 2) & 0x33333333);
    /* The multiply adds the four byte counts into the top byte. */
    return (((x + (x >> 4)) & 0x0F0F0F0F) * 0x01010101) >> 24;
}

u16 swap16(u16 v) { return (u16)((v << 8) | (v >> 8)); }
u32 swap32(u32 v) { return __builtin_bswap32(v); }

int clamp_s8(int v) { return v < -128 ? -128 : v > 127 ? 127 : (s8)v; }

void xtea(u32 v[2], const u32 key[4]) {
    u32 v0 = v[0], v1 = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        /* Advancing sum between the halves changes the key word: round 0 uses key[0], then key[3]. */
        sum += 0x9E3779B9;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

u64 fib(int n) {
    u64 a = 0, b = 1;
    while (n-- > 0) {
        u64 t = a + b;
        a = b;
        b = t;
    }
    return a;
}

int sum_array(const int* a, int n, int stride) {
    int s = 0;
    for (int i = 0; i < n; i += stride) s += a[i] * (i & 7) - a[i + 1];
    return s;
}

/* Needs ascending input; n = 0 returns -1. */
int bsearch_int(const int* a, int n, int key) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        if (a[mid] == key) return mid;
        if (a[mid] < key) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}
