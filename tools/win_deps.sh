#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build's archive and disk image readers for mingw-w64
# from Debian's source packages: libarchive with xz (liblzma), bzip2, zstd and lz4, and The
# Sleuth Kit's libtsk; zlib comes built, as libz-mingw-w64-dev. Each source package is pinned to a version and its .dsc to a SHA-256, and
# every file the .dsc lists is checked against its Checksums-Sha256 before it is unpacked (with
# Debian's patches). Static libraries, headers and licenses go to build-win-deps/ (or $1),
# which is reused while its stamp matches the pins: a run builds them once.
#
# The sources come from the mirror this machine's apt already uses: its own entries, turned into
# deb-src ones, in a sources file of this script's given to apt-get for the call alone, with
# lists of its own; the system's lists stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_WINE_PACKAGES[@]}"

# A newer version of a package replaces the one here when the mirror drops it: bump the pair.
PINS=(
    "zlib-mingw - -"
    "libarchive 3.6.2-1+deb12u5 aa86e919d6899ed11cc78c812d25a99b0493cbcc0e89b303507bf66d7dbda216"
    "xz-utils 5.4.1-1+deb12u2 bffc9917562b5787661379621bb1f7510bf7271b03d8ce4181cebc84b90d3c35"
    "bzip2 1.0.8-5 ed9c40f4de3f9e064535e15eac1c61a0f606763db98f4579dbc04067b94a8944"
    "libzstd 1.5.4+dfsg2-5+deb12u1 712e003018d933a86d128747157e41fbf8901487791931239998c83cb0926a2b"
    "lz4 1.9.4-1 e16302bca544d08d106efc216541f4a0403c8f8a5fad5eaac7588223a55af263"
    "sleuthkit 4.11.1+dfsg-1 ae9f5d0cb3db18edeaf4884fa2391abcfbcd15a88907c6cf50f238338c38b9ef"
)
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
ar=$triplet-ar
out=$(realpath -m "${1:-build-win-deps}")
stamp_text=$(printf '%s\n' "${PINS[@]}" && sha256sum "$0" | cut -d' ' -f1)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp_text" ]; then
    echo "win deps: $out is up to date"
    exit 0
fi
started=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)
work="$out/work"
rm -rf "$out"
mkdir -p "$work/src" "$work/lists/partial" "$out/include" "$out/lib" "$out/licenses"

# Runs "$2..." with its output in $work/$1.log, shown only when it fails.
logged() {
    local log="$work/$1.log"
    shift
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "win deps: failed: $*" >&2; return 1; }
}

# ---- The sources ----
{
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f"
        echo
    done
} >"$work/src.sources"
{
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
    done
} >"$work/src.list"
apt_own=(-o Dir::Etc::sourceparts=- -o Dir::State::Lists="$work/lists"
         -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" -o APT::Sandbox::User=root)
for list in src.sources src.list; do
    [ -s "$work/$list" ] || continue
    # apt reads a file of either format by its name's ending.
    apt_own+=(-o Dir::Etc::sourcelist="$work/$list")
    break
done
if [ -s "$work/src.sources" ] && [ -s "$work/src.list" ]; then
    # Both formats: the one-line entries go in a parts folder of their own.
    mkdir -p "$work/parts"
    cp "$work/src.list" "$work/parts/"
    apt_own=("${apt_own[@]/#Dir::Etc::sourceparts=-/Dir::Etc::sourceparts=$work/parts}")
fi
apt-get "${apt_own[@]}" -o DPkg::Lock::Timeout=600 update -qq
wanted=()
for pin in "${PINS[@]}"; do
    read -r name version sum <<<"$pin"
    [ "$version" = - ] || wanted+=("$name=$version")
done
(cd "$work/src" && apt-get "${apt_own[@]}" source --download-only -qq "${wanted[@]}")

# Each file the .dsc lists, against its Checksums-Sha256, and the .dsc against the pin.
for pin in "${PINS[@]}"; do
    read -r name version sum <<<"$pin"
    [ "$version" = - ] && continue
    dsc="$work/src/${name}_${version#*:}.dsc"
    echo "$sum  $dsc" | sha256sum -c --quiet - || { echo "win deps: $dsc is not the pinned one" >&2; exit 1; }
    awk '/^Checksums-Sha256:/{on=1; next} /^[^ ]/{on=0} on && NF==3 {print $1 "  " $3}' "$dsc" \
        >"$work/src/$name.sums"
    [ -s "$work/src/$name.sums" ] || { echo "win deps: $dsc lists no SHA-256" >&2; exit 1; }
    (cd "$work/src" && sha256sum -c --quiet "$name.sums") || { echo "win deps: $name fails its .dsc" >&2; exit 1; }
    # Checked above; dpkg-source would also want the maintainers' keys for the signature.
    logged unpack dpkg-source --no-check -x "$dsc" "$work/$name"
done

# ---- zlib, built by Debian ----
cp /usr/$triplet/include/zlib.h /usr/$triplet/include/zconf.h "$out/include/"
cp /usr/$triplet/lib/libz.a "$out/lib/"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$out/licenses/zlib.txt"

# ---- bzip2: its library's sources, as its Makefile compiles them ----
(
    cd "$work/bzip2"
    for c in blocksort huffman crctable randtable compress decompress bzlib; do
        logged bzip2 $cc -O2 -D_FILE_OFFSET_BITS=64 -c $c.c -o $c.o
    done
    $ar rcs "$out/lib/libbz2.a" blocksort.o huffman.o crctable.o randtable.o compress.o decompress.o bzlib.o
    cp bzlib.h "$out/include/"
    cp LICENSE "$out/licenses/bzip2.txt"
)

# ---- lz4 and zstd: their libraries' own Makefiles ----
logged lz4 make -C "$work/lz4/lib" -j "$jobs" CC="$cc" AR="$ar" TARGET_OS=Windows liblz4.a
cp "$work/lz4/lib/liblz4.a" "$out/lib/"
cp "$work/lz4/lib"/lz4.h "$work/lz4/lib"/lz4hc.h "$work/lz4/lib"/lz4frame.h "$out/include/"
cp "$work/lz4/lib/LICENSE" "$out/licenses/lz4.txt"
logged zstd make -C "$work/libzstd/lib" -j "$jobs" CC="$cc" AR="$ar" TARGET_SYSTEM=Windows_NT \
    ZSTD_LEGACY_SUPPORT=0 libzstd.a
cp "$work/libzstd/lib/libzstd.a" "$out/lib/"
cp "$work/libzstd/lib"/zstd.h "$work/libzstd/lib"/zstd_errors.h "$work/libzstd/lib"/zdict.h "$out/include/"
cp "$work/libzstd/LICENSE" "$out/licenses/zstd.txt"

# ---- liblzma: xz's own configure, the library alone ----
(
    cd "$work/xz-utils"
    # mingw-w64 defines _M_X64, so liblzma takes MSVC's intrinsic, which intrin.h declares.
    logged xz ./configure --host=$triplet CC="$cc" CFLAGS="-O2 -include intrin.h" --prefix="$work/xz-install" --disable-shared --enable-static \
        --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
        --disable-scripts --disable-doc --disable-nls --disable-threads
    logged xz make -j "$jobs" -C src/liblzma install
)
cp "$work/xz-install/lib/liblzma.a" "$out/lib/"
cp -r "$work/xz-install/include/." "$out/include/"
cp "$work/xz-utils/COPYING" "$out/licenses/xz.txt"

# ---- libarchive, with the libraries above and no others ----
logged libarchive cmake -S "$work/libarchive" -B "$work/libarchive-build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/libarchive-install" \
    -DCMAKE_PREFIX_PATH="$out" -DCMAKE_FIND_ROOT_PATH="$out;/usr/$triplet" \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_INSTALL=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON \
    -DENABLE_ZSTD=ON -DENABLE_LZ4=ON -DENABLE_LZO=OFF \
    -DZLIB_LIBRARY="$out/lib/libz.a" -DZLIB_INCLUDE_DIR="$out/include" \
    -DBZIP2_LIBRARIES="$out/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$out/include" \
    -DLIBLZMA_LIBRARY="$out/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$out/include" \
    -DZSTD_LIBRARY="$out/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$out/include" \
    -DLZ4_LIBRARY="$out/lib/liblz4.a" -DLZ4_INCLUDE_DIR="$out/include" \
    -DPOSIX_REGEX_LIB=NONE -DZLIB_WINAPI=0 -DZLIB_WINAPI_WITH_LIB="$out/lib/libz.a" \
    -DCMAKE_C_FLAGS="-DLZMA_API_STATIC"
logged libarchive cmake --build "$work/libarchive-build" -j "$jobs" --target archive_static
cp "$work/libarchive-build/libarchive/libarchive.a" "$out/lib/libarchive.a" 2>/dev/null ||
    cp "$work/libarchive-build/libarchive/libarchive_static.a" "$out/lib/libarchive.a"
cp "$work/libarchive/libarchive/archive.h" "$work/libarchive/libarchive/archive_entry.h" "$out/include/"
cp "$work/libarchive/COPYING" "$out/licenses/libarchive.txt"
grep -E '^#define (HAVE_(ZLIB|BZLIB|LZMA|ZSTD|LZ4)_H)' "$work/libarchive-build/config.h" >"$out/features.txt" || true

# ---- libtsk, for raw disk images: no image library (E01, VMDK, VHD), zlib or threads ----
(
    cd "$work/sleuthkit"
    # regexec is fiwalk's alone, which is not built.
    logged sleuthkit ./configure --host=$triplet CC="$cc" CXX="$triplet-g++-posix" CFLAGS=-O2 CXXFLAGS=-O2 \
        --prefix="$work/tsk-install" --disable-shared --enable-static --disable-java --disable-cppunit \
        --disable-multithreading --without-afflib --without-zlib --without-libewf --without-libvhdi \
        --without-libvmdk ac_cv_search_regexec="none required"
    logged sleuthkit make -j "$jobs" -C tsk install
    logged sleuthkit make install-nobase_includeHEADERS
)
cp "$work/tsk-install/lib/libtsk.a" "$out/lib/"
cp -r "$work/tsk-install/include/tsk" "$out/include/"
cp "$work/sleuthkit/debian/copyright" "$out/licenses/sleuthkit.txt"

rm -rf "$work"
echo "$stamp_text" >"$out/stamp"
echo "win deps: built in $out in $((SECONDS - started)) s"
