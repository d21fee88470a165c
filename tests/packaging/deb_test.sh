#!/usr/bin/env bash
# Builds the Debian package as a packager would (no tests, and so no benchmarks), where
# pkg-config finds no Capstone, which only the tests and benchmarks use; checks its file list
# and control fields, runs lintian on it, unpacks it and scans the example tree with the
# unpacked binary.
#   tests/packaging/deb_test.sh [BUILD_DIR]   build in BUILD_DIR (default build-package/)
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_PACKAGING_PACKAGES[@]}"

dir=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(zankuchk VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=$dir/zankuchk_${version}_${arch}.deb
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# same NAME EXPECTED ACTUAL: a diff when they differ.
same() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    fi
}

# Every pkg-config module of this machine but Capstone's.
mkdir "$tmp/pc"
IFS=: read -ra pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for d in "${pc_dirs[@]}"; do
    for pc in "$d"/*.pc; do
        [ -e "$pc" ] && [ ! -e "$tmp/pc/${pc##*/}" ] && ln -s "$pc" "$tmp/pc/"
    done
done
rm -f "$tmp"/pc/capstone*.pc
# A directory configured before with other options keeps them in its cache: start afresh.
rm -f "$dir/CMakeCache.txt"
PKG_CONFIG_LIBDIR=$tmp/pc cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF >/dev/null
same "benchmarks with the tests off" "ZANKU_BUILD_BENCH:BOOL=OFF" "$(grep '^ZANKU_BUILD_BENCH:' "$dir/CMakeCache.txt")"
cmake --build "$dir" -j "$jobs" >/dev/null
rm -f "$deb"
if ! (cd "$dir" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 || [ ! -f "$deb" ]; then
    cat "$tmp/cpack.log" >&2
    echo "FAIL: cpack wrote no $deb" >&2
    exit 1
fi
echo "built $deb"

# Exactly these entries, owned by root, with Debian's modes.
same "file list" "drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zankuchk
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/zankuchk/
drwxr-xr-x root/root ./usr/lib/zankuchk/modules/
-rw-r--r-- root/root ./usr/lib/zankuchk/modules/zankuchk-disk-image.so
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zankuchk/
-rw-r--r-- root/root ./usr/share/doc/zankuchk/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zankuchk/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zankuchk.1.gz" \
    "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)"

for field in Package Version Architecture Maintainer Section Priority; do
    echo "$field: $(dpkg-deb -f "$deb" "$field")"
done
same "Package" zankuchk "$(dpkg-deb -f "$deb" Package)"
same "Version (the CMake project's)" "$version" "$(dpkg-deb -f "$deb" Version)"
same "Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
same "Maintainer" "The zankuchk authors <authors@zankuchk.example>" "$(dpkg-deb -f "$deb" Maintainer)"
description=$(dpkg-deb -f "$deb" Description)
[ -n "$(head -n 1 <<<"$description")" ] || fail "Description has no summary line"
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long part"
awk 'length > 79 { bad = 1 } END { exit bad }' <<<"$description" ||
    fail "Description has a line past 79 columns"

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin/zankuchk
cmp -s LICENSE "$tmp/root/usr/share/doc/zankuchk/copyright" || fail "copyright is not LICENSE"
man=$tmp/root/usr/share/man/man1/zankuchk.1.gz
zcat "$man" | cmp -s zankuchk.1 - || fail "the man page is not zankuchk.1"
# gzip -9n: no file name flag (byte 3) and a zero time (bytes 4-7), so rebuilds match.
same "man page gzip header" "08 00 00 00 00 00" "$(od -An -tx1 -j2 -N6 "$man" | xargs)"
zcat "$man" | grep -q "^\.TH .*\"zankuchk $version\"" ||
    fail "the man page's header does not name version $version"

# The changelog's latest entry is this version.
changelog=$tmp/root/usr/share/doc/zankuchk/changelog.gz
same "changelog version" "zankuchk ($version)" "$(zcat "$changelog" | head -n 1 | cut -d' ' -f1-2)"
# lintian's errors and warnings fail the test (it says that root should not run it: not a fault).
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1; then
    fail "lintian"
    cat "$tmp/lintian.log" >&2
fi
grep -E '^[EW]: ' "$tmp/lintian.log" >&2 && fail "lintian reports" || true

# Depends comes from dpkg-shlibdeps: the package of every library the binary loads is named.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | tr -d ' ')
owner() {
    local p q
    # With /usr merged a library may be listed under /lib or /usr/lib, by either name.
    for p in "$1" "$(realpath "$1")"; do
        for q in "$p" "${p#/usr}" "/usr$p"; do
            dpkg-query -S "$q" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
        done
    done
    return 1
}
# Only the libraries the binary and the disk image module themselves name: theirs come with
# their own packages' Depends.
module=$tmp/root/usr/lib/zankuchk/modules/zankuchk-disk-image.so
for elf in "$bin" "$module"; do
    needed=$(objdump -p "$elf" | awk '$1 == "NEEDED" { print $2 }')
    for lib in $(ldd "$elf" | awk 'NR == FNR { n[$1] = 1; next } $2 == "=>" && $3 ~ /^\// && n[$1] { print $3 }' \
            <(printf '%s\n' "$needed") -); do
        pkg=$(owner "$lib") || { fail "no package owns $lib"; continue; }
        grep -qxF "$pkg" <<<"$depends_names" || fail "Depends lacks $pkg (for $lib)"
    done
done
# The program itself loads no disk image library; --images finds the module where the
# package put it.
objdump -p "$bin" | grep -q 'NEEDED.*libtsk' && fail "the program links libtsk itself"
mkdir -p "$tmp/empty"
(cd "$tmp/empty" && "$bin" --images --quiet . 2>/dev/null) || fail "--images from the package"


# --version, once the program has it; until then it scans a path of that name.
mkdir -p "$tmp/empty"
vout=$(cd "$tmp/empty" && "$bin" --version) && vstatus=0 || vstatus=$?
if [ "$(head -n 1 <<<"$vout")" = "WIN32:ZANKU Virus Detection Program" ]; then
    echo "skip: this zankuchk has no --version"
else
    same "--version" "zankuchk $version" "$vout"
    same "--version status" 0 "$vstatus"
fi

# A scan of the example tree: the banner, then one line per marked file. The order is the
# file system's, so it is held to the built binary's, and the set to the expected lines.
out=$(cd "$dir" && "$bin" example) && status=0 || status=$?
same "scan status" 0 "$status"
same "banner" "WIN32:ZANKU Virus Detection Program
Copyright (c) 2026 The zankuchk authors
Reads files only; never changes them." "$(head -n 3 <<<"$out")"
same "the line after the banner" "" "$(sed -n 4p <<<"$out")"
same "report lines" '"example/apps/setup.exe"  Infected
"example/apps/viewer.exe"  Already Disinfected
"example/damaged.exe"  Unrecognized Format
"example/disinfected.exe"  Already Disinfected
"example/infected.exe"  Infected
Cannot Fix "example/unknown.exe"  Viral Code Not Identified' "$(tail -n +5 <<<"$out" | LC_ALL=C sort)"
same "output of the unpacked and the built binary" "$(cd "$dir" && ./zankuchk example)" "$out"

if [ "$failures" -ne 0 ]; then
    echo "$failures package check(s) failed" >&2
    exit 1
fi
echo "package test passed"
