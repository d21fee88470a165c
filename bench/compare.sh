#!/usr/bin/env bash
# zankuchk beside the tools a user would pick instead (yara -r with a rule, clamscan -r with a
# logical signature, both of the scanner's meaning) and beside our floors, on generated trees:
#   (a) many small files, 3% marked;  (b) a few hundred files of 4-10 MiB, every third marked;
#   (c) tree (a)'s images packed into archives, one a directory (zip, tar.gz, tar, zip in tar);
#   (d) tree (a)'s images in an ext4 and in a FAT32 disk image (mke2fs -d, mcopy -s), the ext4
#       one as a qcow2 disk (qemu-img convert), and on XFS (mkfs.xfs -p).
# Each command runs several times after a warm-up, interleaved with the others; the table
# gives median wall and CPU time and peak memory, and the ratios the scanner is held to. Each
# tree is measured twice: cached, and cold (every file dropped from the page cache before each
# run of each program; directories stay cached). On tree (a), zankuchk and floor 1 also run
# with 1, 2, 4 and 8 jobs, the default and the core count, cached and cold. All tables go to
# OUT/compare.json, drawn as OUT/compare.svg (every tree) and OUT/scaling.svg (against jobs);
# a full run into bench/compare also writes the tables of docs/performance.md.
#   bench/compare.sh [-q] [-r RUNS] [-s SEED] [-t a|b|c|d|abcd] [-b BUILD_DIR] [-o OUT]
#     -q  quick: 10,000 small files and 200 MiB of large ones, 3 runs; OUT is BUILD_DIR
# The trees live in a temporary directory, removed on exit. Takes about 5 minutes in full.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_BENCH_PACKAGES[@]}"

small_files=100000
large_mib=2048
runs=10
seed=1
trees=abcd
build=build-compare
out_dir=
quick=
while getopts qr:s:t:b:o: opt; do
    case $opt in
        q) small_files=10000 large_mib=200 runs=3 quick=1 ;;
        r) runs=$OPTARG ;;
        s) seed=$OPTARG ;;
        t) trees=$OPTARG ;;
        b) build=$OPTARG ;;
        o) out_dir=$OPTARG ;;
        *) sed -n 14,15p "$0" >&2; exit 2 ;;
    esac
done
# A quick run leaves the committed charts and tables alone.
[ -n "$out_dir" ] || out_dir=$([ -n "$quick" ] && echo "$build" || echo bench/compare)
slow_runs=$((runs < 3 ? runs : 3))  # yara and clamscan
tab=$'\t'
# The floors open files on as many threads as zankuchk has workers by default: the processors
# it may run on, at most 16. Its default jobs are those workers and the listers beside them
# (a lister for every 4 jobs from 4 on, at most 2; 3 workers at least; one thread on one core).
cores=$(nproc 2>/dev/null || echo 1)
jobs=$((cores < 16 ? cores : 16))
. bench/compare/default_jobs.sh
default_jobs=$(default_jobs "$cores")

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF -DZANKU_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
    --target zankuchk make_compare_tree compare_floor compare_run >/dev/null
zk=$build/zankuchk
floor=$build/bench/compare/compare_floor
gen=$build/bench/compare/make_compare_tree
rule=bench/compare/zanku.yar
db=bench/compare/zanku.ldb

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each tool must flag a marked image with the anchor and pass over the same image unmarked.
"$gen" probe "$tmp/probe"
check() {  # NAME EXPECTED COMMAND...
    local name=$1 expected=$2 got
    shift 2
    got=$("$@" 2>/dev/null | sed "s|$tmp/probe/||g" | sort) || true
    if [ "$got" != "$expected" ]; then
        printf 'bench/compare.sh: %s does not tell the marked probe from the unmarked one:\n%s\n' \
            "$name" "$got" >&2
        exit 1
    fi
}
check zankuchk "\"marked.exe\"  Infected" sh -c "$zk $tmp/probe | tail -n +5"
check yara "zanku_marked_anchor marked.exe" yara -r "$rule" "$tmp/probe"
check clamscan "marked.exe: Zanku.Marked.Anchor.UNOFFICIAL FOUND
unmarked.exe: OK" clamscan -r --no-summary -d "$db" "$tmp/probe"
echo "probe: zankuchk, yara and clamscan each flag the marked image and pass over the unmarked one"

# Report lines of the scanner's last run, by kind.
verdicts() {
    tail -n +5 "$1" |
        sed -E 's/^Cannot Fix .*/Viral Code Not Identified/; s/^(Read Error|Cannot Open) .*/\1/;
                s/^".*"  //' |
        sort | uniq -c |
        awk '{ n = $1; $1 = ""; printf "%s%s: %d", sep, substr($0, 2), n; sep = ", " }'
}

floors="floor 1: walk the tree, open, read 64 bytes and close each file (by its name in the
  listed directory); floor 2: floor 1, and read and search each marked file whole in 16 KB
  chunks; floor 3: the same for every file"

floors="$floors; floors 4 and 5: floors 1 and 3 with the files opened on $jobs threads while
  one lists, as many as zankuchk's default workers; the process floor: floor 1 in a process
  of its own for each top-level directory, $default_jobs at a time (zankuchk's default jobs);
  the io_uring floor: floor 4 with each thread opening, reading and closing 32 files at a
  time through a ring of its own, into the ring's file table"
tables=()
scaling=()
tables_written=0

# zankuchk's peak memory goal in MiB is MEMORY_GOAL, 16 unless the caller sets it.
measure() {  # TREE TITLE [--drop-cache TREE], commands on standard input
    local out=$tmp/out tree=$1 title=$2
    shift 2
    rm -rf "$out" && mkdir "$out"
    tables_written=$((tables_written + 1))
    tables+=("$tmp/table$tables_written.json")
    python3 bench/compare/measure.py --runner "$build/bench/compare/compare_run" --title "$title" \
        --output "$out" --hide "$tree=TREE" --hide "$tmp/=TMP/" --memory-goal "${MEMORY_GOAL:-16}" \
        --json "${tables[-1]}" "$@"
}

# Floor 1 and zankuchk on TREE with each job count, for the scaling chart: one thread, then
# one listing and N opening, as floors 4 and 5 do.
scaling_lines() {  # TREE RUNS WARMUPS
    local n floor_name
    for n in $scaling_jobs; do
        if [ "$n" -eq 1 ]; then
            printf 'floor 1\t%s\t%s\t-\t-\t%s\n' "$2" "$3" "$floor header $1"
            printf 'zankuchk --jobs 1\t%s\t%s\tfloor 1\t-\t%s\n' "$2" "$3" "$zk --jobs 1 $1"
            continue
        fi
        floor_name="floor 1 on $n threads"
        printf '%s\t%s\t%s\t-\t-\t%s\n' "$floor_name" "$2" "$3" "$floor header $1 $n"
        printf 'zankuchk --jobs %s\t%s\t%s\t%s;zankuchk --jobs 1\t-\t%s\n' "$n" "$2" "$3" \
            "$floor_name" "$zk --jobs $n $1"
    done
}

# The process floor and the io_uring floor, and zankuchk against them (GOALS: each's, ';'
# between), after a table's other lines, whose numbers its outputs keep.
ring_floor_lines() {  # TREE RUNS WARMUPS GOALS
    printf 'process floor\t%s\t%s\t-\t-\t%s\n' "$2" "$3" \
        "bench/compare/process_floor.sh $floor $1 $default_jobs"
    if "$floor" ring "$1" 1 >/dev/null 2>&1; then
        printf 'io_uring floor\t%s\t%s\t-\t-\t%s\n' "$2" "$3" "$floor ring $1 $jobs"
        printf 'zankuchk (against the process and io_uring floors)\t%s\t%s\tprocess floor;io_uring floor\t%s\t%s\n' \
            "$2" "$3" "$4" "$zk $1"
    else
        printf 'zankuchk (against the process floor)\t%s\t%s\tprocess floor\t%s\t%s\n' \
            "$2" "$3" "${4%%;*}" "$zk $1"
    fi
}

# 1, 2, 4, 8, the default and the core count, each once, within --jobs' bounds.
scaling_jobs=$(printf '%s\n' 1 2 4 8 "$default_jobs" "$cores" | awk '$1 <= 256' | sort -n | uniq | xargs)

echo "cores: $cores; zankuchk's default: --jobs $default_jobs ($jobs workers, listers beside)"
if [ "$cores" -lt 15 ]; then
    echo "fewer than the 15 cores the goals are set for: the speed-ups scale down with them"
fi

if [ "${trees#*a}" != "$trees" ]; then
    tree=$tmp/small
    echo
    echo "tree (a): $("$gen" small "$tree" "$small_files" "$seed")"
    sync  # no writeback of the new tree during the runs
    measure "$tree" "Tree (a), small files, cached" <<LINES
floor 1${tab}$runs${tab}1${tab}-${tab}-${tab}$floor header $tree
floor 4${tab}$runs${tab}1${tab}-${tab}-${tab}$floor header $tree $jobs
zankuchk --jobs 1${tab}$runs${tab}1${tab}floor 1${tab}1.3${tab}$zk --jobs 1 $tree
zankuchk${tab}$runs${tab}1${tab}floor 4;zankuchk --jobs 1${tab}1.3;0.25${tab}$zk $tree
zankuchk, a wildcard spec${tab}$runs${tab}1${tab}zankuchk${tab}-${tab}$zk '$tree/***.*'
yara -r${tab}$slow_runs${tab}1${tab}zankuchk${tab}-${tab}yara -r $rule $tree
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk${tab}-${tab}clamscan -r --no-summary -d $db $tree
zankuchk --format json${tab}$runs${tab}1${tab}zankuchk${tab}1.05${tab}$zk --format json $tree
$(ring_floor_lines "$tree" "$runs" 1 "1.2;1.5")
LINES
    echo "$floors"
    echo "flagged: zankuchk $(verdicts "$tmp/out/4.out"); yara $(wc -l <"$tmp/out/6.out");" \
        "clamscan $(grep -c ' FOUND$' "$tmp/out/7.out" || true)"
    measure "$tree" "Tree (a), small files, cold cache" --drop-cache "$tree" <<LINES
floor 4${tab}$slow_runs${tab}0${tab}-${tab}-${tab}$floor header $tree $jobs
zankuchk --jobs 1${tab}$slow_runs${tab}0${tab}floor 4${tab}-${tab}$zk --jobs 1 $tree
zankuchk${tab}$slow_runs${tab}0${tab}floor 4${tab}-${tab}$zk $tree
yara -r${tab}$slow_runs${tab}0${tab}zankuchk${tab}-${tab}yara -r $rule $tree
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk${tab}-${tab}clamscan -r --no-summary -d $db $tree
$(ring_floor_lines "$tree" "$slow_runs" 0 "-;-")
LINES
    echo "goal: zankuchk faster than yara -r (ratio of yara over zankuchk above 1)"
    measure "$tree" "Tree (a), small files, against jobs, cached" \
        < <(scaling_lines "$tree" "$runs" 1)
    scaling+=("${tables[-1]}")
    unset 'tables[-1]'
    measure "$tree" "Tree (a), small files, against jobs, cold cache" --drop-cache "$tree" \
        < <(scaling_lines "$tree" "$slow_runs" 0)
    scaling+=("${tables[-1]}")
    unset 'tables[-1]'
    rm -rf "$tree"
fi

if [ "${trees#*b}" != "$trees" ]; then
    tree=$tmp/large
    echo
    echo "tree (b): $("$gen" large "$tree" "$large_mib" "$seed")"
    sync
    measure "$tree" "Tree (b), large files, cached" <<LINES
floor 1${tab}$runs${tab}1${tab}-${tab}-${tab}$floor header $tree
floor 2${tab}$runs${tab}1${tab}-${tab}-${tab}$floor marked $tree
floor 3${tab}$runs${tab}1${tab}-${tab}-${tab}$floor all $tree
floor 5${tab}$runs${tab}1${tab}-${tab}-${tab}$floor all $tree $jobs
zankuchk --jobs 1${tab}$runs${tab}1${tab}floor 2${tab}1.3${tab}$zk --jobs 1 $tree
zankuchk -IgnoreSig --jobs 1${tab}$runs${tab}1${tab}floor 3${tab}1.3${tab}$zk -IgnoreSig --jobs 1 $tree
zankuchk${tab}$runs${tab}1${tab}zankuchk --jobs 1${tab}0.333${tab}$zk $tree
zankuchk -IgnoreSig${tab}$runs${tab}1${tab}floor 5${tab}1.3${tab}$zk -IgnoreSig $tree
yara -r${tab}$slow_runs${tab}1${tab}zankuchk -IgnoreSig${tab}-${tab}yara -r $rule $tree
yara -r -p 1${tab}$slow_runs${tab}1${tab}zankuchk -IgnoreSig${tab}-${tab}yara -r -p 1 $rule $tree
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk -IgnoreSig${tab}-${tab}clamscan -r --no-summary -d $db $tree
zankuchk --format json${tab}$runs${tab}1${tab}zankuchk${tab}1.05${tab}$zk --format json $tree
LINES
    echo "$floors"
    echo "flagged: zankuchk $(verdicts "$tmp/out/5.out"); yara $(wc -l <"$tmp/out/9.out");" \
        "clamscan $(grep -c ' FOUND$' "$tmp/out/11.out" || true)"
    measure "$tree" "Tree (b), large files, cold cache" --drop-cache "$tree" <<LINES
floor 5${tab}$slow_runs${tab}0${tab}-${tab}-${tab}$floor all $tree $jobs
zankuchk --jobs 1${tab}$slow_runs${tab}0${tab}floor 5${tab}-${tab}$zk --jobs 1 $tree
zankuchk${tab}$slow_runs${tab}0${tab}floor 5${tab}-${tab}$zk $tree
zankuchk -IgnoreSig${tab}$slow_runs${tab}0${tab}floor 5${tab}-${tab}$zk -IgnoreSig $tree
yara -r${tab}$slow_runs${tab}0${tab}zankuchk${tab}-${tab}yara -r $rule $tree
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk${tab}-${tab}clamscan -r --no-summary -d $db $tree
LINES
    echo "goal: zankuchk faster than yara -r (ratio of yara over zankuchk above 1)"
    rm -rf "$tree"
fi

# Tree (c): archives, with --archives. Tree (a) first with and without the option, for what
# the recognition costs files that are no archives; then its images packed, beside clamscan
# (which looks into archives by default) and a floor that decompresses every member.
if [ "${trees#*c}" != "$trees" ]; then
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target compare_archive_floor \
        >/dev/null
    afloor=$build/bench/compare/compare_archive_floor
    loose=$tmp/loose
    tree=$tmp/archives
    echo
    echo "tree (a) for --archives: $("$gen" small "$loose" "$small_files" "$seed")"
    sync
    measure "$loose" "Tree (a), small files, with and without --archives" <<LINES
zankuchk --jobs 1${tab}$runs${tab}1${tab}-${tab}-${tab}$zk --jobs 1 $loose
zankuchk --jobs 1 --archives${tab}$runs${tab}1${tab}zankuchk --jobs 1${tab}1.1${tab}$zk --jobs 1 --archives $loose
LINES
    echo
    echo "tree (c): $(python3 bench/compare/make_archive_tree.py "$loose" "$tree")"
    rm -rf "$loose"
    sync
    out=$tmp/out
    # A member buffer and libarchive's state on top of the file check, for each job.
    MEMORY_GOAL=64 measure "$tree" "Tree (c), archives" <<LINES
archive floor${tab}$runs${tab}1${tab}-${tab}-${tab}$afloor $tree
zankuchk --jobs 1 --archives${tab}$runs${tab}1${tab}archive floor${tab}1.3${tab}$zk --jobs 1 --archives $tree
zankuchk --archives${tab}$runs${tab}1${tab}zankuchk --jobs 1 --archives${tab}-${tab}$zk --archives $tree
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk --archives${tab}-${tab}clamscan -r --no-summary -d $db $tree
LINES
    echo "archive floor: walk the tree, open each file with libarchive, decompress every member whole
  and search it for the anchor (one thread)"
    echo "flagged: zankuchk $(verdicts "$out/2.out"); clamscan $(grep -c ' FOUND$' "$out/4.out" ||
        true); floor $(cat "$out/1.out")"
    rm -rf "$tree"
fi

# Tree (d): disk images, with --images. Tree (a)'s files in an ext4 and a FAT32 disk image,
# beside the library's own walk that reads every file's head (the floor), the same floor on the
# files once extracted, the user's way today (extract with tsk_recover, scan the copy), and
# yara and clamscan, which read a disk image as one blob.
if [ "${trees#*d}" != "$trees" ]; then
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target compare_disk_image_floor \
        >/dev/null
    dfloor=$build/bench/compare/compare_disk_image_floor
    loose=$tmp/loose
    echo
    echo "tree (a) for --images: $("$gen" small "$loose" "$small_files" "$seed")"
    # Room for the files, their directories and the file systems' own tables.
    mib=$(( $(du -sm "$loose" | cut -f1) * 2 + 64 ))
    for fs in ext4 fat32; do
        img=$tmp/$fs.img
        if [ "$fs" = ext4 ]; then
            # mke2fs's default inode count is below one for each of 100,000 small files.
            inodes=$(( $(find "$loose" | wc -l) * 2 + 1024 ))
            mke2fs -q -F -t ext4 -N "$inodes" -d "$loose" "$img" "${mib}M"
        else
            mib32=$((mib < 64 ? 64 : mib))
            mkfs.fat -F 32 -C "$img" $((mib32 * 1024)) >/dev/null
            mcopy -s -i "$img" "$loose"/* ::/
        fi
        echo "tree (d), $fs: $(du -sm "$img" | cut -f1) MiB; the floor finds $("$dfloor" "$img")"
        extracted=$tmp/extracted
        sync
        # The library's 2 MiB read cache and its file system tables on top of the file check.
        MEMORY_GOAL=32 measure "$img" "Tree (d), tree (a) in an $fs disk image" <<LINES
disk image floor${tab}$runs${tab}1${tab}-${tab}-${tab}$dfloor $img
floor 1 after extraction${tab}$runs${tab}1${tab}-${tab}-${tab}sh -c 'rm -rf $extracted && tsk_recover -a $img $extracted >/dev/null && $floor header $extracted'
zankuchk --jobs 1 --images${tab}$runs${tab}1${tab}disk image floor${tab}1.3${tab}$zk --jobs 1 --images $img
zankuchk --images${tab}$runs${tab}1${tab}disk image floor;zankuchk --jobs 1 --images${tab}1.0${tab}$zk --images $img
extract and scan${tab}$slow_runs${tab}0${tab}zankuchk --images${tab}-${tab}sh -c 'rm -rf $extracted && tsk_recover -a $img $extracted >/dev/null && $zk $extracted'
yara -r${tab}$slow_runs${tab}0${tab}zankuchk --images${tab}-${tab}yara -r $rule $img
clamscan -r${tab}$slow_runs${tab}0${tab}zankuchk --images${tab}-${tab}clamscan -r --no-summary -d $db $img
LINES
        echo "flagged: zankuchk $(verdicts "$tmp/out/3.out")"
        rm -rf "$img" "$extracted"
    done
    echo "disk image floor: the library's own recursive directory walk of the disk image, reading
  the first 64 bytes of every regular file through it (one thread); floor 1 after extraction:
  tsk_recover -a, then floor 1 on the copy; extract and scan: tsk_recover -a, then zankuchk"
    # The kinds read through a library of their own: the ext4 image as a qcow2 disk (floor:
    # qemu-img convert back to raw, then the disk image floor on it) and tree (a) on XFS
    # (floor: fsxfsinfo listing every file through libfsxfs).
    img=$tmp/ext4.img
    inodes=$(( $(find "$loose" | wc -l) * 2 + 1024 ))
    mke2fs -q -F -t ext4 -N "$inodes" -d "$loose" "$img" "${mib}M"
    qemu-img convert -O qcow2 "$img" "$img.qcow2"
    rm -f "$img"
    back=$tmp/back.img
    echo "tree (d), ext4 in qcow2: $(du -sm "$img.qcow2" | cut -f1) MiB"
    MEMORY_GOAL=32 measure "$img.qcow2" "Tree (d), tree (a) in an ext4 disk image in a qcow2 disk" <<LINES
convert and floor${tab}$runs${tab}1${tab}-${tab}-${tab}sh -c 'qemu-img convert -O raw $img.qcow2 $back && $dfloor $back; rm -f $back'
zankuchk --jobs 1 --images${tab}$runs${tab}1${tab}convert and floor${tab}-${tab}$zk --jobs 1 --images $img.qcow2
zankuchk --images${tab}$runs${tab}1${tab}convert and floor;zankuchk --jobs 1 --images${tab}-${tab}$zk --images $img.qcow2
LINES
    echo "flagged: zankuchk $(verdicts "$tmp/out/2.out")"
    rm -f "$img.qcow2"
    xfs=$tmp/xfs.img
    python3 -c 'import sys; sys.path.insert(0, "tests/disk_image"); import disks
disks.xfs(sys.argv[1], sys.argv[2], max(300, int(sys.argv[3])))' "$xfs" "$loose" "$mib"
    echo "tree (d), xfs: $(du -sm "$xfs" | cut -f1) MiB"
    MEMORY_GOAL=32 measure "$xfs" "Tree (d), tree (a) in an XFS disk image" <<LINES
fsxfsinfo -H${tab}$runs${tab}1${tab}-${tab}-${tab}sh -c 'fsxfsinfo -H $xfs >/dev/null'
zankuchk --jobs 1 --images${tab}$runs${tab}1${tab}fsxfsinfo -H${tab}-${tab}$zk --jobs 1 --images $xfs
zankuchk --images${tab}$runs${tab}1${tab}fsxfsinfo -H;zankuchk --jobs 1 --images${tab}-${tab}$zk --images $xfs
LINES
    echo "flagged: zankuchk $(verdicts "$tmp/out/2.out")"
    rm -f "$xfs"
    echo "convert and floor: qemu-img convert to raw, then the disk image floor on the copy;
  fsxfsinfo -H: the library's own tool listing every file's metadata (it reads no file data)"
    rm -rf "$loose"
fi

if [ "${#tables[@]}" -gt 0 ]; then
    # The tables, and what the charts need to label them: the cores, the default jobs, what
    # each floor does.
    mkdir -p "$out_dir"
    python3 - "$out_dir/compare.json" "$cores" "$default_jobs" "$jobs" "${#tables[@]}" "${tables[@]}" \
        "${scaling[@]}" <<'PY'
import json
import sys

out, cores, jobs, threads, count = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                    int(sys.argv[4]), int(sys.argv[5]))
read = [json.load(open(p)) for p in sys.argv[6:]]
floors = {"floor 1": "open, read 64 B, close", "floor 2": "read 64 B, marked files whole",
          "floor 3": "read every file whole", "floor 4": f"open, read 64 B, close; {threads} threads",
          "floor 5": f"read every file whole; {threads} threads",
          "archive floor": "decompress every member",
          "disk image floor": "the library's walk, read 64 B",
          "floor 1 after extraction": "tsk_recover -a, then floor 1"}
with open(out, "w") as f:
    json.dump(dict(cores=cores, jobs=jobs, floors=floors, tables=read[:count],
                   scaling=read[count:]), f, indent=1)
    f.write("\n")
PY
    # Debian's python3-matplotlib belongs to the system's interpreter.
    chart_python=python3
    [ -x /usr/bin/python3 ] && chart_python=/usr/bin/python3
    charts=("$out_dir/compare.svg")
    [ "${#scaling[@]}" -gt 0 ] && charts+=("$out_dir/scaling.svg")
    "$chart_python" bench/compare/chart.py "$out_dir/compare.json" "${charts[@]}"
    # A full run's figures go into the performance document beside its charts.
    if [ "$out_dir" = bench/compare ]; then
        python3 bench/compare/tables.py "$out_dir/compare.json" --update docs/performance.md
    fi
    echo
    echo "results: $out_dir/compare.json; charts: ${charts[*]}"
fi
