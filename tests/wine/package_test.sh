#!/usr/bin/env bash
# The Windows package under Wine: tools/win_package.sh signs with a key made here for the run,
# the signatures verify, the zip holds what it should, the MSI's tables say where it installs
# and what it puts on the PATH; then msiexec installs it, the installed program, found on the
# PATH, scans a small tree, and msiexec removes it again.
#   package_test.sh WINE BUILD_DIR WRITE_FIXTURE_EXE     (WINEPREFIX: a prefix set up already)
set -euo pipefail
wine=$1 build=$2 fixture=$3
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zanku-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
quiet() { "$@" >/dev/null 2>&1; }
check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=zankuchk test signing" -days 2 \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
tools/win_package.sh "$build" --sign "$tmp/key.pem" "$tmp/cert.pem" >/dev/null
zip=$(ls "$build"/package/zankuchk-*-win64.zip)
msi=$(ls "$build"/package/zankuchk-*-win64.msi)

check "the zip holds the program, the README and the licenses" \
    test "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = "LICENSE.txt README.txt THIRD-PARTY.txt zankuchk.exe "
unzip -q -d "$tmp/zip" "$zip"
check "the program's signature verifies" quiet osslsigncode verify -CAfile "$tmp/cert.pem" -in "$tmp/zip/zankuchk.exe"
check "the MSI's signature verifies" quiet osslsigncode verify -CAfile "$tmp/cert.pem" -in "$msi"
check "an unsigned copy does not" bash -c '! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1' _ "$tmp/cert.pem" "$build/zankuchk.exe"
check "the licenses of the linked libraries are there" grep -q "libarchive" "$tmp/zip/THIRD-PARTY.txt"

table() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r'; }
check "MSI: the folder is Program Files\\zankuchk" grep -qx $'INSTALLDIR\tProgramFiles64Folder\tzankuchk' <(table Directory)
check "MSI: the program is a file of it" grep -q $'^zankuchk.exe\tProgram\tzankuchk.exe\t' <(table File)
check "MSI: the folder goes on the system's PATH, and off again" grep -qx $'PathEntry\t=-\*PATH\t\[~\];\[INSTALLDIR\]\tProgram' <(table Environment)
check "MSI: the PATH is written and removed" test "$(table InstallExecuteSequence | grep -c EnvironmentStrings)" = 2

export WINEDEBUG=-all
installed="$WINEPREFIX/drive_c/Program Files/zankuchk"
msi_win="Z:$(realpath "$msi" | tr / '\\')"
"$wine" msiexec /i "$msi_win" /qn
check "msiexec installs the program under Program Files" test -f "$installed/zankuchk.exe"
path_value() {
    "$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH | tr -d '\r'
}
check "the system's PATH names its folder" grep -qi 'C:\\Program Files\\zankuchk' <(path_value)

mkdir "$tmp/tree"
"$wine" "$fixture" infected "$tmp/tree/a.exe"
python3 -c "import zipfile, sys; zipfile.ZipFile(sys.argv[1], 'w').write(sys.argv[2], 'in.exe')" \
    "$tmp/tree/b.zip" "$tmp/tree/a.exe"
tree_win="Z:$(echo "$tmp/tree" | tr / '\\')"
# Wine's cmd stops its search at the empty entries that Wine's msiexec leaves in the PATH, so
# the entry is taken from the PATH here.
entry=$(path_value | grep -o '[A-Z]:\\[^;]*zankuchk\\\?' | head -n 1)
out=$("$wine" "${entry%\\}\\zankuchk.exe" --quiet --archives "$tree_win\\*" | tr -d '\r' | sort)
want=$(printf '"%s"  Infected\n"%s//in.exe"  Infected\n' "$tree_win\\a.exe" "$tree_win\\b.zip" | sort)
check "the installed program, found on the PATH, scans a tree" test "$out" = "$want"
[ "$out" = "$want" ] || printf 'got:\n%s\nwant:\n%s\n' "$out" "$want"

"$wine" msiexec /x "$msi_win" /qn
check "msiexec removes the program" test ! -e "$installed/zankuchk.exe"
check "and its folder from the PATH" bash -c '! grep -qi "Program Files\\\\zankuchk" <<<"$1"' _ "$(path_value)"

echo "$failures failed"
[ "$failures" -eq 0 ]
