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
# reader (ZANKU_IMAGES, on by default on Linux), with libewf-dev, libvmdk-dev and libbfio-dev
# for the E01 and VMDK containers it opens from descriptors, and libqcow-dev (ZANKU_QCOW),
# libfsxfs-dev (ZANKU_XFS) and libvslvm-dev (ZANKU_LVM) for the kinds libtsk does not read;
# liburing-dev for the workers' io_uring rings (ZANKU_IO_URING); libssl-dev for the sha256 of
# each finding in JSON (OpenSSL's libcrypto, ZANKU_SHA256).
ZANKU_BUILD_PACKAGES=(cmake g++ make pkg-config libarchive-dev libseccomp-dev libtsk-dev
                      libewf-dev libvmdk-dev libbfio-dev libqcow-dev libfsxfs-dev libvslvm-dev
                      liburing-dev libssl-dev)
# The archive tests pack with p7zip-full (7z), gcab (CAB), xorriso (ISO 9660) and zstd besides
# Python's own modules; the benchmark charts' test draws with python3-matplotlib and renders
# with librsvg2-bin (rsvg-convert). The disk image tests build file systems, partition tables
# and containers with mtools, dosfstools, e2fsprogs, ntfs-3g, exfatprogs, fdisk (sfdisk),
# qemu-utils, ewf-tools and afflib-tools, and check a fragment with sleuthkit's istat and the
# facts of each finding with icat and fls; XFS with xfsprogs, checked with libfsxfs-utils
# (fsxfsinfo), qcow disks with libqcow-utils (qcowinfo), and LVM physical volumes with lvm2 (as
# root, on a loop device), checked with libvslvm-utils; every JSON output is held against the
# schema with python3-jsonschema.
ZANKU_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libcapstone-dev python3-pefile gcc-multilib strace util-linux
                     p7zip-full gcab xorriso zstd python3-matplotlib librsvg2-bin
                     mtools dosfstools e2fsprogs ntfs-3g exfatprogs fdisk qemu-utils ewf-tools afflib-tools
                     sleuthkit python3-jsonschema xfsprogs libfsxfs-utils libqcow-utils lvm2 libvslvm-utils)
# The Debian package (tests/packaging/deb_test.sh): dpkg-shlibdeps works out its Depends,
# lintian checks it.
ZANKU_PACKAGING_PACKAGES=(dpkg-dev lintian)
# The Ansible fleet sweep (deploy/ansible, tests/deploy/ansible_test.sh): ansible-playbook and
# ansible-lint; apt's Python binding for the apt module; ssh, which the test's unreachable host
# is reached through; chromium, which renders the fleet's page headless.
ZANKU_DEPLOY_PACKAGES=(ansible-core ansible-lint python3-apt openssh-client chromium)
# The Windows cross build and its tests under Wine (tools/wine_test.sh): dpkg-dev unpacks the
# source packages that tools/win_deps.sh cross-builds, libz-mingw-w64-dev is zlib built for
# it; wixl, msitools (msiinfo, msibuild), zip and osslsigncode make, check and sign the
# Windows package (tools/win_package.sh), openssl makes its test key; dosfstools and mtools
# make the disk image test's FAT image, sleuthkit's fls lists it, qemu-utils makes a VHD of it.
ZANKU_WINE_PACKAGES=(mingw-w64 wine64 googletest python3 dpkg-dev libz-mingw-w64-dev cmake make
                     zip unzip wixl msitools osslsigncode openssl dosfstools mtools sleuthkit
                     qemu-utils)
# The whole-scan benchmarks: hyperfine for timings, GNU time for peak memory (bench/scan_bench.sh);
# yara and clamscan to compare with (bench/compare.sh, which needs no signature database of
# theirs, so freshclam is never run), python3-matplotlib for its charts; tree (d) builds its
# disk images with e2fsprogs, dosfstools and mtools and extracts them with sleuthkit.
ZANKU_BENCH_PACKAGES=(hyperfine time python3 yara clamav python3-matplotlib sleuthkit mtools dosfstools e2fsprogs foremost
                      qemu-utils xfsprogs libfsxfs-utils)
# The libFuzzer targets (tools/fuzz.sh): clang 14 with its fuzzer and sanitizer run-times.
ZANKU_FUZZ_PACKAGES=(cmake make clang libclang-rt-14-dev pkg-config libarchive-dev libseccomp-dev libtsk-dev
                     libewf-dev libvmdk-dev libbfio-dev libqcow-dev libfsxfs-dev libvslvm-dev libssl-dev
                     python3 ewf-tools)
