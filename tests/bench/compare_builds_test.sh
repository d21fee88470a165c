#!/usr/bin/env bash
# tools/compare_builds.sh on a small run: the scanner against itself is identical (status 0),
# against a build that writes a line more or says something on standard error it is not
# (status 1, the difference shown).
#   compare_builds_test.sh COMPARE_BUILDS ZANKUCHK BUILD_DIR
set -euo pipefail
script=$1
zankuchk=$2
build=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
quick=(--build "$build" --trees "example,archives" --only-sets --set '--jobs 3')

fail() {
    echo "FAIL: $1" >&2
    cat "$2" >&2
    exit 1
}

"$script" "${quick[@]}" --stderr same "$zankuchk" "$zankuchk" >"$tmp/same" 2>&1 ||
    fail "the scanner against itself" "$tmp/same"
grep -q '^compare_builds: identical: ' "$tmp/same" || fail "no verdict" "$tmp/same"
grep -q '^identical .* archives  --jobs 3 ' "$tmp/same" || fail "no archive tree" "$tmp/same"

# One line more on standard output.
# shellcheck disable=SC2016  # the scripts' own expansions
printf '#!/bin/sh\n"%s" "$@"\ns=$?\necho extra\nexit $s\n' "$zankuchk" >"$tmp/more"
# The same output, a word on standard error.
printf '#!/bin/sh\necho word >&2\nexec "%s" "$@"\n' "$zankuchk" >"$tmp/noisy"
chmod 755 "$tmp/more" "$tmp/noisy"
for case in "more:--stderr same:+extra" "noisy:--stderr empty:+word"; do
    IFS=: read -r after mode line <<<"$case"
    status=0
    # shellcheck disable=SC2086  # the mode is two words
    "$script" "${quick[@]}" $mode "$zankuchk" "$tmp/$after" >"$tmp/out" 2>&1 || status=$?
    [ "$status" = 1 ] || fail "$after: status $status, not 1" "$tmp/out"
    grep -q '^DIFFERENT .* example  --jobs 3 ' "$tmp/out" || fail "$after: no group" "$tmp/out"
    grep -qF -- "      $line" "$tmp/out" || fail "$after: difference not shown" "$tmp/out"
done
echo "compare_builds: identical to itself, differences found"
