#!/usr/bin/env bash
# The Ansible fleet sweep (deploy/ansible) for real on this machine: ansible-lint on the role
# and the playbook, then tests/deploy/ansible_sweep_test.py with the .deb and the binary
# (BUILD_DIR/fleet-report.png: the fleet's page in headless Chromium).
# Needs root (it installs the package, and sweeps as nobody through su).
#   tests/deploy/ansible_test.sh [BUILD_DIR]   the scanner and its fixture writer from
#                                              BUILD_DIR (default build/, built if missing)
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/deps.sh
if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the fleet sweep test runs as root" >&2
    exit 1
fi
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_TEST_PACKAGES[@]}" \
    "${ZANKU_PACKAGING_PACKAGES[@]}" "${ZANKU_DEPLOY_PACKAGES[@]}"

dir=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs" --target zankuchk write_fixture >/dev/null
# The package as the README makes it, in a directory of its own so that no older one is taken.
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
(cd "$dir" && cpack -G DEB -B "$pkg") >"$pkg/cpack.log" 2>&1 || { cat "$pkg/cpack.log" >&2; exit 1; }
deb=$(ls "$pkg"/zankuchk_*.deb)

# ansible-lint runs offline here: nothing to install, no version check wanted.
(cd deploy/ansible && ansible-lint --offline --nocolor sweep.yml roles/zankuchk_sweep)

# The fleet's page as Chromium shows it is kept beside the build.
python3 tests/deploy/ansible_sweep_test.py "$dir/zankuchk" "$dir/tests/e2e/write_fixture" \
    tests/archive/pack.py "$deb" "$dir/fleet-report.png"
