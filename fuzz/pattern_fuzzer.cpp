// The wildcard patterns on arbitrary pattern and path bytes, in both path syntaxes: the
// remembering matcher against the plain recursive one, results holding only defined bits,
// and the prefix split's promises.
//
// Input: one options byte (bit 0 Linux syntax, bit 1 exact case, bit 2 raw codes for
// match_codes, bits 3-7 the prev_char selector), two bytes of pattern length, the pattern,
// then the path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "select/pattern.h"
#include "tests/pattern/plain_matcher.h"

namespace {

// Calls the plain matcher may make before a comparison is dropped: it is exponential in the
// stars of one level, and a slow reference is not a finding.
constexpr long PLAIN_BUDGET = 20000;

void require(bool ok) {
    if (!ok) std::abort();
}

bool defined_bits(int r) {
    return r >= 0 && (r & ~(MATCH_FULL | MATCH_DESCEND | MATCH_INSIDE)) == 0;
}

void check_prefix(std::string_view spec, PathSyntax syntax) {
    const bool windows = syntax == PathSyntax::WINDOWS;
    auto sep = [syntax](char c) { return is_separator(c, syntax); };
    size_t start = 0;
    if (windows && spec.rfind(':') != std::string_view::npos) start = spec.rfind(':') + 1;
    size_t wild = spec.find_first_of("*?", start);
    if (wild == std::string_view::npos) wild = spec.size();
    bool control = false;
    for (size_t i = start; i < wild; ++i) control |= static_cast<unsigned char>(spec[i]) < 0x20;

    const std::optional<std::string> prefix = split_fixed_prefix(spec, syntax);
    require(prefix.has_value() == !control);
    if (!prefix) return;
    require(spec.substr(0, prefix->size()) == *prefix);
    if (wild == spec.size()) {
        require(prefix->size() == spec.size());
        return;
    }
    // Cut before a separator, after a doubled one, or after the drive and its separators.
    const size_t cut = prefix->size();
    require(cut >= start && cut <= wild);
    size_t lead = start;
    while (lead < spec.size() && sep(spec[lead])) ++lead;
    require(cut == lead || sep(spec[cut]) || sep(spec[cut - 1]));
}

void check_match_path(std::string_view pattern, std::string_view path, int exact_case,
                      PathSyntax syntax) {
    const int got = match_path(pattern, path, exact_case, syntax);
    require(got == -1 || got == MATCH_ERROR || defined_bits(got));

    const std::optional<std::string> codes = compile_pattern(pattern, exact_case);
    require(codes.has_value() == (got != -1));
    if (codes) {
        require(codes->size() <= size_t(MAX_PATTERN_CODES) + 2);
        for (size_t i = 0; i < codes->size(); ++i) {
            const unsigned char c = static_cast<unsigned char>((*codes)[i]);
            require(c >= 0x20 || c == PAT_ANY_RUN || c == PAT_ANY_LEVELS || c == PAT_ANY_CHAR);
            require(!(c == PAT_ANY_LEVELS && i > 0 && (*codes)[i - 1] == PAT_ANY_LEVELS));
            require(exact_case != 0 || c < 'a' || c > 'z');
        }
        require(match_compiled(*codes, path, exact_case, syntax) == got);
    }

    // Folding: matching without regard to case is matching the capitals exactly.
    if (exact_case == 0) {
        require(match_path(*upper_copy(pattern), *upper_copy(path), 1, syntax) == got);
    }

    long budget = PLAIN_BUDGET;
    const int expected = plain::match_path(pattern, path, exact_case, syntax, &budget);
    if (budget >= 0) require(got == expected);
}

void check_match_codes(std::string_view codes, std::string_view path, char prev_char,
                       PathSyntax syntax) {
    const int got = match_codes(codes, path, prev_char, syntax);
    require(defined_bits(got) ||
            (got & ~(MATCH_FULL | MATCH_DESCEND | MATCH_INSIDE)) == MATCH_ERROR);
    long budget = PLAIN_BUDGET;
    const int expected = plain::match_codes(codes, path, prev_char, syntax, &budget);
    if (budget >= 0) require(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t options = data[0];
    size_t pattern_len = data[1] | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (pattern_len > size) pattern_len = size;
    const std::string_view pattern(reinterpret_cast<const char*>(data), pattern_len);
    const std::string_view path(reinterpret_cast<const char*>(data) + pattern_len,
                                size - pattern_len);
    const PathSyntax syntax = (options & 1) ? PathSyntax::LINUX : PathSyntax::WINDOWS;
    const int exact_case = (options >> 1) & 1;

    check_prefix(pattern, PathSyntax::WINDOWS);
    check_prefix(pattern, PathSyntax::LINUX);
    if (options & 4) {
        // Codes as they come, unknown ones included; prev_char a separator, a colon, 0 or a
        // letter.
        static constexpr char PREV[] = {'\\', '/', ':', 0, 'A', '.', '*', '\x80'};
        check_match_codes(pattern, path, PREV[(options >> 3) & 7], syntax);
    } else {
        check_match_path(pattern, path, exact_case, syntax);
    }
    return 0;
}
