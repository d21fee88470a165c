#!/usr/bin/env bash
# The Windows package of a cross build: a zip (the program, a short README, the licenses) and
# an MSI made with wixl that installs them under Program Files\zankuchk and puts that folder
# on the PATH. With a key and its certificate (PEM), the program and the MSI are signed with
# osslsigncode (Authenticode); no key is kept in the repository.
#   tools/win_package.sh [BUILD_DIR] [--sign KEY CERT]
# writes BUILD_DIR/package/zankuchk-VERSION-win64.zip and .msi (BUILD_DIR: build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages zip wixl msitools osslsigncode binutils-mingw-w64-x86-64

build=build-win
key= cert=
while [ $# -gt 0 ]; do
    case "$1" in
        --sign) key=$2 cert=$3; shift 3 ;;
        *) build=$1; shift ;;
    esac
done
exe="$build/zankuchk.exe"
[ -f "$exe" ] || { echo "win package: no $exe (cross-build it first)" >&2; exit 1; }
version=$(sed -n 's/^project(zankuchk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deps=$(sed -n 's/^ZANKU_WIN_DEPS:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
out="$build/package"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$stage"

x86_64-w64-mingw32-strip -o "$stage/zankuchk.exe" "$exe"
if [ -n "$key" ]; then
    osslsigncode sign -key "$key" -certs "$cert" -n zankuchk -h sha256 \
        -in "$stage/zankuchk.exe" -out "$stage/signed.exe" >/dev/null
    mv "$stage/signed.exe" "$stage/zankuchk.exe"
fi
cp cmake/windows/README.txt "$stage/README.txt"
cp LICENSE "$stage/LICENSE.txt"
{
    echo "The libraries linked into zankuchk.exe, and their licenses."
    if [ -n "$deps" ] && [ -d "$deps/licenses" ]; then
        for f in "$deps"/licenses/*.txt; do
            printf '\n==== %s ====\n\n' "$(basename "$f" .txt)"
            cat "$f"
        done
    fi
    # The C++ run-time of mingw-w64's GCC, linked statically.
    for f in /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/doc/mingw-w64-common/copyright; do
        [ -f "$f" ] || continue
        printf '\n==== %s ====\n\n' "$(basename "$(dirname "$f")")"
        cat "$f"
    done
} >"$stage/THIRD-PARTY.txt"
# Windows text files.
sed -i 's/$/\r/' "$stage/README.txt" "$stage/LICENSE.txt" "$stage/THIRD-PARTY.txt"

name="zankuchk-$version-win64"
(cd "$stage" && zip -q -X "../$name.zip" zankuchk.exe README.txt LICENSE.txt THIRD-PARTY.txt)
# wixl takes the files' sources relative to where it runs.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Stage=. -o "../$name.msi" "$OLDPWD/cmake/windows/zankuchk.wxs")
# The PATH entry (set on install, removed on uninstall, the system's), which wixl cannot write.
msibuild "$out/$name.msi" -i cmake/windows/Environment.idt
if ! msiinfo export "$out/$name.msi" InstallExecuteSequence | grep -q '^WriteEnvironmentStrings'; then
    printf 'Action\tCondition\tSequence\ns72\tS255\tI2\nInstallExecuteSequence\tAction\n%s\n' \
        "$(msiinfo export "$out/$name.msi" InstallExecuteSequence | tail -n +4)" \
        >"$stage/InstallExecuteSequence.idt"
    printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' >>"$stage/InstallExecuteSequence.idt"
    msibuild "$out/$name.msi" -i "$stage/InstallExecuteSequence.idt"
fi
if [ -n "$key" ]; then
    osslsigncode sign -key "$key" -certs "$cert" -n zankuchk -h sha256 \
        -in "$out/$name.msi" -out "$out/$name.signed.msi" >/dev/null
    mv "$out/$name.signed.msi" "$out/$name.msi"
fi
echo "win package: $out/$name.zip, $out/$name.msi"
