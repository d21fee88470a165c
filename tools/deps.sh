# Sourced by the build scripts: makes sure the Debian packages in "$@" are installed.
# As root the missing ones are installed; otherwise they are named and the script fails.
zanku_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (install them with apt-get, as root)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    if [ -z "${ZANKU_APT_UPDATED:-}" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq || return 1
        export ZANKU_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

# libarchive-dev for the archive reader (ZANKU_ARCHIVES, on by default on Linux), libseccomp-dev
# for the filter its reader children run under (ZANKU_SECCOMP), libtsk-dev for the disk image
# reader (ZANKU_IMAGES, on by default on Linux), with libqcow-dev (ZANKU_QCOW), libfsxfs-dev
# (ZANKU_XFS) and libvslvm-dev (ZANKU_LVM) over libbfio-dev for the kinds libtsk does not read.
ZANKU_BUILD_PACKAGES=(cmake g++ make pkg-config libarchive-dev libseccomp-dev libtsk-dev
                      libqcow-dev libfsxfs-dev libvslvm-dev libbfio-dev)
# The archive tests pack with p7zip-full (7z), gcab (CAB), xorriso (ISO 9660) and zstd besides
# Python's own modules; the benchmark charts' test draws with python3-matplotlib and renders
# with librsvg2-bin (rsvg-convert). The disk image tests build file systems, partition tables
# and containers with mtools, dosfstools, e2fsprogs, ntfs-3g, exfatprogs, fdisk (sfdisk),
# qemu-utils and ewf-tools, and check a fragment with sleuthkit's istat; XFS with xfsprogs,
# checked with libfsxfs-utils (fsxfsinfo), qcow disks with libqcow-utils (qcowinfo), and LVM
# physical volumes with lvm2 (as root, on a loop device), checked with libvslvm-utils.
ZANKU_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libcapstone-dev python3-pefile gcc-multilib strace util-linux
                     p7zip-full gcab xorriso zstd python3-matplotlib librsvg2-bin
                     mtools dosfstools e2fsprogs ntfs-3g exfatprogs fdisk qemu-utils ewf-tools sleuthkit
                     xfsprogs libfsxfs-utils libqcow-utils lvm2 libvslvm-utils)
# The Debian package (tests/packaging/deb_test.sh): dpkg-shlibdeps works out its Depends,
# lintian checks it.
ZANKU_PACKAGING_PACKAGES=(dpkg-dev lintian)
# The Ansible fleet sweep (deploy/ansible, tests/deploy/ansible_test.sh): ansible-playbook and
# ansible-lint; apt's Python binding for the apt module; ssh, which the test's unreachable host
# is reached through; chromium, which renders the fleet's page headless.
ZANKU_DEPLOY_PACKAGES=(ansible-core ansible-lint python3-apt openssh-client chromium)
# The Windows cross build and its tests under Wine (tools/wine_test.sh).
ZANKU_WINE_PACKAGES=(mingw-w64 wine64 googletest python3)
# The whole-scan benchmarks: hyperfine for timings, GNU time for peak memory (bench/scan_bench.sh);
# yara and clamscan to compare with (bench/compare.sh, which needs no signature database of
# theirs, so freshclam is never run), python3-matplotlib for its charts; tree (d) builds its
# disk images with e2fsprogs, dosfstools and mtools and extracts them with sleuthkit.
ZANKU_BENCH_PACKAGES=(hyperfine time python3 yara clamav python3-matplotlib sleuthkit mtools dosfstools e2fsprogs)
# The libFuzzer targets (tools/fuzz.sh): clang 14 with its fuzzer and sanitizer run-times.
ZANKU_FUZZ_PACKAGES=(cmake make clang libclang-rt-14-dev pkg-config libarchive-dev libseccomp-dev libtsk-dev
                     libqcow-dev libfsxfs-dev libvslvm-dev libbfio-dev python3)
