/* Sample code for the decoder's cross-check: string and memory routines. No headers. */
typedef unsigned int size_t32;

size_t32 s_len(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return (size_t32)(p - s);
}

/* Copies forward, so a dst that overlaps later bytes of src would reread bytes already
   overwritten. */
void* s_copy(void* dst, const void* src, size_t32 n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

int s_compare(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    /* The casts order bytes above 127 after ASCII even where char is signed. */
    return (unsigned char)*a - (unsigned char)*b;
}

char* s_find(const char* hay, const char* needle) {
    for (; *hay; ++hay) {
        const char* h = hay;
        const char* n = needle;
        while (*n && *h == *n) ++h, ++n;
        if (!*n) return (char*)hay;
    }
    return 0;
}

int s_to_int(const char* s) {
    int sign = 1, v = 0;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '-') sign = -1, ++s;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return sign * v;
}

/* Writes the low width digits, zero-padded, so out needs width + 1 bytes: 0x1A2 at width 2 gives
   "A2". */
int s_format_hex(char* out, unsigned v, int width) {
    static const char digits[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = width - 1; i >= 0; --i) out[n++] = digits[(v >> (4 * i)) & 15];
    out[n] = 0;
    return n;
}

void s_upper(char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s -= 32;
}

int wild_match(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    /* A star either matches nothing, or takes one character and stays in place; testing *s first
       stops that at the end of the string. */
    if (*p == '*') return wild_match(p + 1, s) || (*s && wild_match(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return wild_match(p + 1, s + 1);
    return 0;
}
