#!/usr/bin/env bash
# One directory of many entries inside a disk image: zankuchk --images --jobs 1 beside fls -r
# (the library's own listing, the same walk a forensic user would run) on ext4 with 10,000,
# 100,000 and 1,000,000 names of one empty file (bench/dirs/ext_dir_image.py: mke2fs lays out
# the blocks, the names are written into them; mke2fs -d would take hours to link a million
# names one by one), and on NTFS and
# FAT32 with 10,000 and 100,000 where the file system holds them (NTFS made through an
# ntfs-3g mount, skipped where FUSE is not to be had; FAT32 by mcopy, which holds at most
# 65,536 entries in a directory, so 10,000 only). Each command runs RUNS times, the least
# wall time kept; prints a Markdown table with microseconds per entry, net of the same
# command's time on a disk image of one entry (the start: spawner, child, library). fls past
# 100,000 entries only with -F (the library's listing costs the square of the entries: a
# million take it most of an hour).
#   bench/dirs.sh [-r RUNS] [-b BUILD_DIR] [-s SIZES] [-F]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
build=build
sizes="10000 100000 1000000"
fls_all=
while getopts r:b:s:F opt; do
    case $opt in
        r) runs=$OPTARG ;;
        b) build=$OPTARG ;;
        s) sizes=$OPTARG ;;
        F) fls_all=1 ;;
        *) sed -n 15p "$0" >&2; exit 2 ;;
    esac
done
zanku="$build/zankuchk"
[ -x "$zanku" ] || { echo "no $zanku: build first" >&2; exit 2; }
work=$(mktemp -d)
mounted=
cleanup() {
    [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || fusermount -u "$mounted" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The least wall seconds of RUNS runs of "$@" (the machine's other work only adds), output
# thrown away; "-" when a run fails.
fastest() {
    local t=()
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo "-"; return; }
        end=$(date +%s.%N)
        t+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${t[@]}" | sort -g | head -1 | xargs printf '%.3f'
}

# A prototype directory of n empty files in $work/proto-n/d.
proto() {
    local n=$1 dir="$work/proto-$1/d"
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir"
        (cd "$dir" && seq -f "F%07g.EXE" 1 "$n" | xargs touch)
    fi
    echo "$work/proto-$1"
}

# The times of a disk image of one entry, the start of each command: z0 and f0. Short runs
# are run 7 times as often, so that their few milliseconds stand out of the noise.
start() {  # image
    z0=$(runs=$((7 * runs)) fastest "$zanku" --quiet --images --jobs 1 "$1")
    f0=$(runs=$((7 * runs)) fastest fls -r "$1")
}

row() {  # file system, entries, image
    local z f=- r=$runs
    [ "$2" -gt 10000 ] || r=$((7 * runs))
    z=$(runs=$r fastest "$zanku" --quiet --images --jobs 1 "$3")
    [ "$2" -le 100000 ] || [ -n "$fls_all" ] && f=$(runs=$r fastest fls -r "$3")
    per() { [ "$1" = "-" ] && echo "-" || echo "($1 - $2) / $3 * 1000000" | bc -l | xargs printf '%.2f'; }
    printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$z" "$(per "$z" "$z0" "$2")" "$f" \
        "$(per "$f" "$f0" "$2")"
}

ntfs_image() {  # image, entries: false without a FUSE mount
    truncate -s $(($2 / 1000 + 64))M "$1"
    mkntfs -F -Q -q "$1" >/dev/null 2>&1
    mkdir -p "$work/mnt"
    ntfs-3g "$1" "$work/mnt" 2>/dev/null || return 1
    mounted="$work/mnt"
    cp -r "$(proto "$2")/d" "$work/mnt/"
    umount "$work/mnt" 2>/dev/null || fusermount -u "$work/mnt"
    mounted=
}

fat_image() {  # image, entries
    mkfs.fat -C -F 32 "$1" $(($2 / 10 + 40960)) >/dev/null
    mcopy -s -i "$1" "$(proto "$2")/d" ::/
}

ext_image() {  # image, entries
    python3 bench/dirs/ext_dir_image.py "$1" "$2"
}

# The rows of one file system, each disk image made by `make IMAGE N`, up to `most` entries.
rows() {  # file system, make, most
    "$2" "$work/$1-1.img" 1 || { echo "| $1 | | cannot be made here | | | |"; return; }
    start "$work/$1-1.img"
    for n in $sizes; do
        [ "$n" -le "$3" ] || continue
        "$2" "$work/$1-$n.img" "$n"
        row "$1" "$n" "$work/$1-$n.img"
        rm -f "$work/$1-$n.img"
    done
}

echo "| file system | entries | zankuchk s | µs per entry | fls -r s | µs per entry |"
echo "|---|---:|---:|---:|---:|---:|"
rows ext4 ext_image 1000000000
rows ntfs ntfs_image 100000
rows fat32 fat_image 10000
