#!/usr/bin/env bash
# Runs two builds of the scanner over the same trees under the same arguments and checks that
# they behave alike: the same standard output, byte for byte, the same exit status, and the
# same standard error, which must also be empty unless asked otherwise. Meant for every change
# that must not change behaviour (a restructuring, a faster path): build the commit before it
# and the one after, then
#   tools/compare_builds.sh [options] BEFORE_BINARY AFTER_BINARY
# It prints one line per tree and option set (each line covers several specifications of that
# tree), one per group of other specifications and of command lines, and a verdict; the
# status is 0 when all are identical, 1 on any difference (the first lines of each difference
# are shown, control bytes made visible), 2 on a usage or setup error.
#
# Options:
#   --build DIR      build directory holding the tree generators make_example_tree,
#                    make_scan_tree and make_compare_tree (default: AFTER_BINARY's directory)
#   --files N        files in each generated benchmark tree (default 2000)
#   --stderr MODE    empty: standard error must be identical and empty (the default), except
#                    in the groups whose runs are meant to write it (bad long options, lists
#                    that cannot be read); same: identical everywhere, empty or not
#   --allow-stderr   the same as --stderr same
#   --set WORDS      one more option set, its words separated by spaces, run over every tree
#                    like the built-in ones (repeatable), e.g. --set '--jobs 3 --format json'
#   --only-sets      run the trees under the --set option sets only, not the built-in ones
#   --trees LIST     the trees to run the option sets over, separated by commas (default all)
#   --parallel N     groups run at the same time (default 4); the two builds of one run
#                    always run side by side
#   --timeout S      seconds a single run may take (default 60); a run that takes longer
#                    counts as status 124
#   --keep           keep the temporary directory and the outputs, and name it
#
# The trees, written below a temporary directory that is removed on exit:
#   example   the Quick start's tree (make_example_tree)
#   hostile   every report, special files and hostile names (tools/make_hostile_tree.py)
#   archives  the example images in every container at hand, nested, encrypted, cut short,
#             under hostile member names, past the limits, and a FAT disk image
#             (tools/make_archive_tree.py)
#   scan      the whole-scan benchmark's tree (make_scan_tree, N files)
#   small     the comparison benchmark's small tree (make_compare_tree small, N files)
#   large     its large tree (make_compare_tree large, 48 MiB) and probe its probe pair
# A new tree: write it where the others are written and add its name to tree_names, and any
# specifications of its own to specs_of.
#
# The option sets: no option, the -Word options, and the long options: --format json,
# --summary (the seconds set aside: "Seconds: -", and in JSON "seconds":-, with the other run
# fields of the JSON header and summary: scan_id, start_time, end_time, host, command_line,
# jobs), --status,
# --quiet, --jobs 1 and --jobs 8, --archives alone, with the others and with small limits,
# --one-file-system and --exclude, and --images with excludes inside the disk image (each
# build's disk image module, when beside it, is copied with it). Further groups: missing and bad specifications, several
# specifications, --files-from lists, long options that are wrong, and command lines.
# Every run has LC_ALL=C and nothing else in its environment, no standard input, and starts
# in the directory that holds the trees, so the paths printed are relative and the same for
# both builds. Run as root, every comparison is made twice: as root and as an unprivileged
# user (setpriv), for whom files and directories without permission bits cannot be opened.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

S=$'\x1f'
build=
files=2000
stderr_mode=empty
extra_sets=()
only_sets=0
want_trees=
parallel=4
timeout_s=60
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    --stderr)
        case ${2:-} in empty | same) stderr_mode=$2 ;; *) usage ;; esac
        shift 2 ;;
    --allow-stderr) stderr_mode=same; shift ;;
    --set)
        read -r -a words <<<"${2:?}"
        extra_sets+=("$(IFS=$S; printf '%s' "${words[*]}")")
        shift 2 ;;
    --only-sets) only_sets=1; shift ;;
    --trees) want_trees=${2:?}; shift 2 ;;
    --parallel) parallel=${2:?}; shift 2 ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "compare_builds: unknown option $1" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || usage
[[ $parallel =~ ^[1-9][0-9]*$ ]] || usage
before=$1
after=$2
for b in "$before" "$after"; do
    if ! [ -f "$b" ] || ! [ -x "$b" ]; then
        echo "compare_builds: $b is not an executable file" >&2
        exit 2
    fi
done
[ -n "$build" ] || build=$(dirname "$after")
here=$(cd "$(dirname "$0")" && pwd)

tree_names=(example hostile archives scan small large probe)
if [ -n "$want_trees" ]; then
    IFS=, read -r -a chosen <<<"$want_trees"
    for t in "${chosen[@]}"; do
        [[ " ${tree_names[*]} " == *" $t "* ]] || {
            echo "compare_builds: no tree $t (there are: ${tree_names[*]})" >&2
            exit 2
        }
    done
    tree_names=("${chosen[@]}")
fi

# A generator is looked for below the build directory, so that it is found wherever the
# build puts its targets.
tool() {
    local found
    found=$(find "$build" -name "$1" -type f -perm -u+x -print -quit 2>/dev/null)
    [ -n "$found" ] || {
        echo "compare_builds: no $1 below $build (build the benchmarks too, or give --build)" >&2
        exit 2
    }
    printf '%s\n' "$found"
}
make_example_tree=$(tool make_example_tree)
make_scan_tree=$(tool make_scan_tree)
make_compare_tree=$(tool make_compare_tree)

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    # Runs still going when interrupted end first.
    local p
    for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # Permission bits back first, so that the tree can be removed by a user without privileges.
    chmod -R u+rwX "$work" 2>/dev/null || true
    if [ "$keep" = 1 ]; then
        echo "compare_builds: kept $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
chmod 755 "$work"
mkdir "$work/bin" "$work/out" "$work/t"
chmod 700 "$work/out"
# Each build in a folder of its own with the disk image module beside it, where the program
# finds it (through the link's target), so that the --images sets compare the two readers.
for b in before after; do
    src=${!b}
    mkdir "$work/bin/$b.d"
    cp "$src" "$work/bin/$b.d/zankuchk"
    module="$(dirname "$src")/zankuchk-disk-image.so"
    if [ -f "$module" ]; then cp "$module" "$work/bin/$b.d/"; fi
    chmod 755 "$work/bin/$b.d" "$work/bin/$b.d/zankuchk"
    ln -s "$b.d/zankuchk" "$work/bin/$b"
done

users=(self)
if [ "$(id -u)" = 0 ]; then
    if ! command -v setpriv >/dev/null; then
        echo "compare_builds: running as root without setpriv: no unprivileged runs" >&2
    elif setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$work/bin/after"; then
        users+=(nobody)
    else
        echo "compare_builds: uid 65534 cannot reach $work (set TMPDIR): no unprivileged runs" >&2
    fi
fi

# The example, hostile and archive trees always: the other groups run over them too.
trees=$work/t
wanted() { [[ " ${tree_names[*]} " == *" $1 "* ]]; }
"$make_example_tree" "$trees/example"
python3 "$here/make_hostile_tree.py" "$trees/hostile" "$trees/example"
python3 "$here/make_archive_tree.py" "$trees/archives" "$trees/example" "$trees/hostile/r/cut"
if wanted scan; then "$make_scan_tree" "$trees/scan" "$files" 7 >/dev/null; fi
if wanted small; then "$make_compare_tree" small "$trees/small" "$files" 7 >/dev/null; fi
if wanted large; then "$make_compare_tree" large "$trees/large" 48 7 >/dev/null; fi
if wanted probe; then "$make_compare_tree" probe "$trees/probe" >/dev/null; fi
# Lists for --files-from, one with a newline after each name, one with a NUL.
list=(example/infected.exe nowhere.exe hostile/r 'example/*.exe' archives/c/all.zip
    archives/nest/d3.zip hostile/r/noread.exe $'hostile/n/new\nline.exe' "$trees/example/apps"
    example/infected.exe)
printf '%s\n' "${list[@]}" >"$trees/list.txt"
printf '%s\0' "${list[@]}" >"$trees/list0"

# run DIR SIDE USER ARGS...: one run; its output, error and status are left in DIR/SIDE.*
run() {
    local d=$1 side=$2 user=$3
    shift 3
    local prefix=()
    [ "$user" = nobody ] && prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    local status=0
    (cd "$trees" && exec env -i LC_ALL=C PATH=/usr/bin:/bin timeout -s KILL "$timeout_s" \
        "${prefix[@]}" "$work/bin/$side" "$@") </dev/null >"$d/$side.out" 2>"$d/$side.err" ||
        status=$?
    [ "$status" = 137 ] && status=124
    echo "$status" >"$d/$side.status"
    # The run fields differ from run to run: the summary's seconds (JSON has its summary
    # object always), and in JSON the header's scan id, start time, command line, host and
    # jobs, the summary's scan id and end time.
    local string='"([^"\\]|\\.)*"'
    sed -i -E 's/^Seconds: [0-9.]+$/Seconds: -/
        s/^(\{"type":"summary",.*),"seconds":[0-9.]+\}$/\1,"seconds":-}/
        /^\{"type":"(header|summary)",/ {
            s/"(scan_id|start_time|end_time|host|host_bytes)":'"$string"'/"\1":-/g
            s/"(command_line|command_line_bytes)":\[('"$string"',?)*\]/"\1":-/
            s/"jobs":[0-9]+/"jobs":-/
        }' "$d/$side.out"
}

# quoted ARGS...: the arguments as a shell would take them, wildcards quoted, control bytes escaped.
quoted() {
    local a
    for a in "$@"; do
        if [[ $a =~ ^[][A-Za-z0-9_./,:=+%@-]+$ ]]; then
            printf ' %s' "$a"
        elif [[ $a =~ ^[][A-Za-z0-9_./,:=+%@*?\ \"-]+$ ]]; then
            printf " '%s'" "$a"
        else
            printf ' %q' "$a"
        fi
    done
}

user_name() {
    if [ "$1" = nobody ]; then echo "uid 65534"; else id -un; fi
}

# show FILE_A FILE_B: the first lines of a difference, with control bytes made visible.
show() {
    diff -u --label before --label after <(cat -v "$1") <(cat -v "$2") | head -n 40 |
        sed 's/^/      /'
}

# check DIR USER STDERR ARGS...: runs both builds with ARGS, side by side; returns 1 and
# writes why to DIR/report if they differ.
check() {
    local d=$1 user=$2 err=$3
    shift 3
    run "$d" before "$user" "$@" &
    local pid=$!
    run "$d" after "$user" "$@"
    wait "$pid"
    runs=$((runs + 1))
    local bad=0
    lines=$((lines + $(wc -l <"$d/after.out")))
    statuses="$statuses $(cat "$d/after.status")"
    if ! cmp -s "$d/before.status" "$d/after.status" || ! cmp -s "$d/before.out" "$d/after.out" ||
        ! cmp -s "$d/before.err" "$d/after.err"; then
        bad=1
    elif [ "$err" = empty ] && [ -s "$d/after.err" ]; then
        bad=1
    fi
    [ "$bad" = 0 ] && return 0
    local first=1
    [ -s "$d/report" ] && first=0
    {
        printf '    as %s:%s (status before %s, after %s)\n' "$(user_name "$user")" \
            "$(quoted "$@")" "$(cat "$d/before.status")" "$(cat "$d/after.status")"
        # The first difference of a group in full; the others by their arguments only.
        [ "$first" = 1 ] || return 1
        cmp -s "$d/before.out" "$d/after.out" || show "$d/before.out" "$d/after.out"
        if ! cmp -s "$d/before.err" "$d/after.err" ||
            { [ "$err" = empty ] && [ -s "$d/after.err" ]; }; then
            echo "      standard error:"
            show "$d/before.err" "$d/after.err"
        fi
    } >>"$d/report"
    return 1
}

# run_group DIR USER STDERR LABEL ARGSETS...: the runs of one group; its printed line (and
# report) in DIR/line, its run count in DIR/runs, DIR/failed when any run differs.
run_group() {
    local d=$1 user=$2 err=$3 label=$4
    shift 4
    lines=0
    runs=0
    statuses=
    : >"$d/report"
    local failed=0 set args
    for set in "$@"; do
        IFS=$S read -r -d '' -a args < <(printf '%s\0' "$set") || true
        check "$d" "$user" "$err" "${args[@]}" || failed=$((failed + 1))
    done
    echo "$runs" >"$d/runs"
    local codes
    codes=$(tr ' ' '\n' <<<"$statuses" | sed '/^$/d' | sort -un | paste -sd, -)
    if [ "$failed" = 0 ]; then
        printf 'identical  %-9s  %-56s %3d runs, %6d lines, status %s\n' "$(user_name "$user")" \
            "$label" "$#" "$lines" "$codes" >"$d/line"
    else
        touch "$d/failed"
        {
            printf 'DIFFERENT  %-9s  %-56s %d of %d runs differ\n' "$(user_name "$user")" \
                "$label" "$failed" "$#"
            cat "$d/report"
        } >"$d/line"
    fi
}

# Groups run $parallel at a time; their lines are printed in the order the groups were made.
groups=0
printed=0
running=0
flush() {
    while [ "$printed" -lt "$groups" ] && [ -e "$work/out/$((printed + 1))/done" ]; do
        printed=$((printed + 1))
        cat "$work/out/$printed/line"
    done
}

# group USER LABEL ARGSETS...: one printed line for a group of runs; each ARGSET is one
# argument list, its words separated by the byte 0x1F. Standard error must be empty unless
# the group is made with group_err=same, or --stderr same is given.
group_err=
group() {
    local err=${group_err:-$stderr_mode}
    [ "$stderr_mode" = same ] && err=same
    groups=$((groups + 1))
    local d=$work/out/$groups
    mkdir "$d"
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    (
        run_group "$d" "$1" "$err" "$2" "${@:3}"
        touch "$d/done"
    ) &
    running=$((running + 1))
    flush
}

option_sets=()
if [ "$only_sets" = 0 ]; then
    option_sets=("" "-Hide${S}C" "-Hide${S}CRUV" "-IgnoreSig" "-IgnoreSig${S}-Hide${S}C"
        "-Hide${S}R" "-Hide${S}UV"
        "--format${S}json" "--format${S}json${S}-IgnoreSig${S}-Hide${S}CRUV"
        "--summary" "--summary${S}--format${S}json${S}--quiet" "--status"
        "--status${S}--summary${S}-Hide${S}CRUV" "--quiet${S}-Hide${S}R"
        "--jobs${S}1" "--jobs${S}8" "--jobs${S}1${S}-IgnoreSig${S}-Hide${S}C"
        "--jobs${S}8${S}--format${S}json${S}--summary${S}--status"
        "--archives" "--archives${S}--format${S}json"
        "--archives${S}--jobs${S}1${S}--summary${S}--status"
        "--archives${S}--jobs${S}8${S}--summary${S}--status${S}-IgnoreSig"
        "--archives${S}--max-member-size${S}1M${S}--max-members${S}5${S}--max-depth${S}2${S}$(
        )--max-archive-bytes${S}2M"
        "--one-file-system${S}--exclude${S}*.zip${S}--exclude${S}apps${S}--exclude${S}hostile/n"
        "--images${S}--exclude${S}archives/img/usb.img//p0/W/*${S}--exclude${S}***.img//p0/b.exe")
fi
option_sets+=(${extra_sets[@]+"${extra_sets[@]}"})
[ ${#option_sets[@]} -gt 0 ] || {
    echo "compare_builds: --only-sets without a --set" >&2
    exit 2
}
label_of() {
    if [ -n "$1" ]; then printf '%s' "${1//$S/ }"; else printf '(no options)'; fi
}

# specs_of TREE: the specifications of a tree beyond those every tree gets, one a line.
specs_of() {
    case $1 in
    hostile) printf '%s\n' "$1/r/***.EXE" "$1/n/*" "$1/s/*" "$1/n/long/**" \
        "$1/r/cut/infected-?.exe" "$1/**/*.exe" "$1/n/deep**" ;;
    example) printf '%s\n' "$1/apps/setup.exe" "$1/*.EXE" "$1/??????.exe" "./$1" "$1/../$1/apps" ;;
    archives) printf '%s\n' "$1/c/*" "$1/bad/*" "$1/nest/***.zip" "$1/one/*.?z" \
        "$1/c/all.zip//infected.exe" "$1/c/all.zip" "$1/lock/**" "./$1/img" ;;
    esac
}

for user in "${users[@]}"; do
    for tree in "${tree_names[@]}"; do
        # Not a process substitution: the wait for a free slot waits for any child.
        own_lines=$(specs_of "$tree")
        own=()
        [ -z "$own_lines" ] || mapfile -t own <<<"$own_lines"
        for opts in "${option_sets[@]}"; do
            o=${opts:+$opts$S}
            sets=("$o$tree" "$o$tree/" "$o$tree/***.exe" "$o$tree/*" "$o$tree/**" "$o$trees/$tree")
            for spec in ${own[@]+"${own[@]}"}; do sets+=("$o$spec"); done
            group "$user" "$tree  $(label_of "$opts")" "${sets[@]}"
        done
    done
    long_literal=$(printf 'example/%0600d' 0)
    long_codes=example/$(printf '?%.0s' $(seq 600))
    for opts in "" "-IgnoreSig${S}-Hide${S}C" "--format${S}json${S}--summary${S}--status" \
        "--archives${S}--jobs${S}8"; do
        o=${opts:+$opts$S}
        # Missing paths, no specification at all, control bytes, and patterns around the
        # limit on compiled codes.
        specs=(nowhere 'nowhere/*.exe' 'example/nowhere/***' $'example/\x01*.exe' $'\x01'
            $'example/a\x1e*' $'example/\x7f*' "$long_literal" "$long_codes*"
            "example/$(printf 'a%.0s' $(seq 508))*" "example/$(printf '*%.0s' $(seq 300))")
        sets=("$o")
        for spec in "${specs[@]}"; do sets+=("$o$spec"); done
        group "$user" "missing and bad specs  $(label_of "$opts")" "${sets[@]}"
        group "$user" "several specs  $(label_of "$opts")" "${o}example${S}hostile/r" \
            "${o}example${S}example" "${o}nowhere${S}example/apps${S}hostile/n/***.exe" \
            "${o}example/***.exe${S}"$'bad\x01'"${S}example" "${o}hostile/s${S}hostile/r/field" \
            "${o}*${S}**" "${o}archives/c${S}example${S}archives/nest/d2.tar.gz"
        group "$user" "--files-from  $(label_of "$opts")" "${o}--files-from${S}list.txt" \
            "${o}--null${S}--files-from${S}list0" "${o}--files-from${S}list.txt${S}example" \
            "${o}--files-from${S}-" "${o}--files-from${S}-${S}--null" \
            "${o}--files-from${S}list0" "${o}--files-from${S}list.txt${S}--files-from${S}list.txt"
    done
    # Runs that write to standard error: a list that cannot be read, wrong long options.
    group_err=same
    group "$user" "--files-from that fails" "--files-from${S}nowhere" \
        "--files-from${S}hostile/r/noread.exe${S}example" "--files-from${S}hostile/r" \
        "--files-from${S}hostile/s/null.exe"
    group "$user" "wrong long options" "--jobs${S}0${S}example" "--jobs${S}257${S}example" \
        "--jobs${S}x${S}example" "--jobs" "--format${S}xml${S}example" "--format" \
        "--max-depth${S}0${S}example" "--max-member-size${S}1Q${S}example" \
        "--max-members${S}-1${S}example" "--max-archive-bytes${S}99999999999999999999G" \
        "--bogus${S}example" "--exclude" "--summary=yes${S}example" "--null" \
        "--jobs${S}8${S}--jobs${S}1${S}example" "--format${S}text${S}--format${S}json${S}example"
    group_err=
    group "$user" "command lines" "" "-Hide" "-Hide${S}CRUV" "-IgnoreSig" "-IgnoreSig${S}-Hide" \
        "-${S}example" "-Q${S}example" "-hide${S}cr${S}example" "-Install${S}example" \
        "example${S}-IgnoreSig" "-Hide${S}VERBOSE${S}hostile" "-Hide${S}${S}example" \
        "-Hide${S}example" "example${S}example${S}PrmptOnErr" "-I${S}-H${S}C${S}hostile/r" \
        "--${S}example" "--${S}--quiet" "example${S}--quiet" \
        "--quiet${S}--${S}-Hide${S}C${S}example" \
        "-IgnoreSig${S}--archives${S}archives/c"
done
wait
flush

compared=$groups
runs=0
differ=0
for ((i = 1; i <= groups; i++)); do
    runs=$((runs + $(cat "$work/out/$i/runs")))
    [ -e "$work/out/$i/failed" ] && differ=$((differ + 1))
done
echo
if [ "$runs" = 0 ]; then
    echo "compare_builds: no run was made: nothing compared" >&2
    exit 2
fi
if [ "$differ" = 0 ]; then
    echo "compare_builds: identical: $compared groups, $runs runs of each build"
    exit 0
fi
echo "compare_builds: DIFFERENT: $differ of $compared groups differ ($runs runs of each build)"
exit 1
