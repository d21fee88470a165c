#!/usr/bin/env bash
# Cross-builds the Windows console program with mingw-w64 in build-win/ and runs its tests
# under Wine, in a fresh prefix: the host-independent unit tests as Windows programs,
# end-to-end runs of zankuchk.exe with Windows specifications, the archive tests, the reader
# children's fault table and raw disk images. The readers' libraries are cross-built first
# (win_deps.sh). The tests are built whatever an earlier configuration of build-win/ said (the
# build-only commands of docs/windows.md turn them off), and a run that finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_WINE_PACKAGES[@]}"

wine=$(command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# Debian's googletest package installs the framework's source here.
gtest_source=${ZANKU_GTEST_SOURCE:-/usr/src/googletest}

jobs=$(nproc 2>/dev/null || echo 2)
# The archive reader's libraries, cross-built once into build-win-deps/ and reused after.
tools/win_deps.sh build-win-deps
cmake --no-warn-unused-cli -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DZANKU_BUILD_TESTS=ON -DZANKU_BUILD_BENCH=OFF -DZANKU_GTEST_SOURCE="$gtest_source" \
    -DZANKU_WIN_DEPS="$PWD/build-win-deps" -DZANKU_ARCHIVES=ON -DZANKU_IMAGES=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" >/dev/null
cmake --build build-win -j "$jobs"

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or HTML engine: no install dialogs
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zanku-wine.XXXXXX")
export WINEPREFIX
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Setting up the prefix takes several seconds and prints to stderr. A persistent server keeps
# the system processes it starts alive, so each test starts quickly and none of them inherits
# the output of a test (ctest would wait for those to close).
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1

ctest --test-dir build-win --output-on-failure --no-tests=error -j "$jobs"
