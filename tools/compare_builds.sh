#!/usr/bin/env bash
# Runs two builds of the scanner over the same trees under the same arguments and checks that
# they behave alike: the same standard output, byte for byte, the same exit status, and the
# same standard error, which must also be empty. Meant for every change that must not change
# behaviour (a restructuring, a faster path): build the commit before it and the one after,
# then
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
#   --allow-stderr   standard error need not be empty, only identical
#   --timeout S      seconds a single run may take (default 60); a run that takes longer
#                    counts as status 124
#   --keep           keep the temporary directory and the outputs, and name it
#
# The trees, written below a temporary directory that is removed on exit:
#   example  the Quick start's tree (make_example_tree)
#   scan     the whole-scan benchmark's tree (make_scan_tree, N files)
#   small    the comparison benchmark's small tree (make_compare_tree small, N files)
#   large    its large tree (make_compare_tree large, 48 MiB) and probe its probe pair
#   hostile  every report, special files and hostile names (tools/make_hostile_tree.py)
# Every run has LC_ALL=C and nothing else in its environment, and starts in the directory
# that holds the trees, so the paths printed are relative and the same for both builds. Run
# as root, every comparison is made twice: as root and as an unprivileged user (setpriv), for
# whom files and directories without permission bits cannot be opened.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

build=
files=2000
allow_stderr=0
timeout_s=60
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    --allow-stderr) allow_stderr=1; shift ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "compare_builds: unknown option $1" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || usage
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
cp "$before" "$work/bin/before"
cp "$after" "$work/bin/after"
chmod 755 "$work/bin/before" "$work/bin/after"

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

trees=$work/t
"$make_example_tree" "$trees/example"
"$make_scan_tree" "$trees/scan" "$files" 7 >/dev/null
"$make_compare_tree" small "$trees/small" "$files" 7 >/dev/null
"$make_compare_tree" large "$trees/large" 48 7 >/dev/null
"$make_compare_tree" probe "$trees/probe" >/dev/null
python3 "$here/make_hostile_tree.py" "$trees/hostile" "$trees/example"

compared=0
differ=0
runs=0

# run SIDE USER ARGS...: one run; its output, error and status are left in $work/out/SIDE.*
run() {
    local side=$1 user=$2
    shift 2
    local prefix=()
    [ "$user" = nobody ] && prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    local status=0
    (cd "$trees" && exec env -i LC_ALL=C PATH=/usr/bin:/bin timeout -s KILL "$timeout_s" \
        "${prefix[@]}" "$work/bin/$side" "$@") >"$work/out/$side.out" 2>"$work/out/$side.err" ||
        status=$?
    [ "$status" = 137 ] && status=124
    echo "$status" >"$work/out/$side.status"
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

# check USER ARGS...: runs both builds with ARGS; returns 1 and shows why if they differ.
check() {
    local user=$1
    shift
    run before "$user" "$@"
    run after "$user" "$@"
    runs=$((runs + 1))
    local o=$work/out bad=0
    lines=$((lines + $(wc -l <"$o/after.out")))
    statuses="$statuses $(cat "$o/after.status")"
    if ! cmp -s "$o/before.status" "$o/after.status" || ! cmp -s "$o/before.out" "$o/after.out" ||
        ! cmp -s "$o/before.err" "$o/after.err"; then
        bad=1
    elif [ "$allow_stderr" = 0 ] && [ -s "$o/after.err" ]; then
        bad=1
    fi
    [ "$bad" = 0 ] && return 0
    local first=1
    [ -s "$work/report" ] && first=0
    {
        printf '    as %s:%s (status before %s, after %s)\n' "$(user_name "$user")" \
            "$(quoted "$@")" "$(cat "$o/before.status")" "$(cat "$o/after.status")"
        # The first difference of a group in full; the others by their arguments only.
        [ "$first" = 1 ] || return 1
        cmp -s "$o/before.out" "$o/after.out" || show "$o/before.out" "$o/after.out"
        if ! cmp -s "$o/before.err" "$o/after.err" ||
            { [ "$allow_stderr" = 0 ] && [ -s "$o/after.err" ]; }; then
            echo "      standard error:"
            show "$o/before.err" "$o/after.err"
        fi
    } >>"$work/report"
    return 1
}

# group USER LABEL ARGSETS...: one printed line for a group of runs; each ARGSET is one
# argument list, its words separated by the byte 0x1F.
group() {
    local user=$1 label=$2
    shift 2
    lines=0
    statuses=
    : >"$work/report"
    local failed=0 set args
    for set in "$@"; do
        IFS=$'\x1f' read -r -d '' -a args < <(printf '%s\0' "$set") || true
        check "$user" "${args[@]}" || failed=$((failed + 1))
    done
    compared=$((compared + 1))
    local codes
    codes=$(tr ' ' '\n' <<<"$statuses" | sed '/^$/d' | sort -un | paste -sd, -)
    if [ "$failed" = 0 ]; then
        printf 'identical  %-9s  %-44s %3d runs, %6d lines, status %s\n' "$(user_name "$user")" \
            "$label" "$#" "$lines" "$codes"
    else
        differ=$((differ + 1))
        printf 'DIFFERENT  %-9s  %-44s %d of %d runs differ\n' "$(user_name "$user")" \
            "$label" "$failed" "$#"
        cat "$work/report"
    fi
}

S=$'\x1f'
option_sets=("" "-Hide${S}C" "-Hide${S}CRUV" "-IgnoreSig" "-IgnoreSig${S}-Hide${S}C" "-Hide${S}R"
    "-Hide${S}UV")
label_of() {
    if [ -n "$1" ]; then printf '%s' "${1//$S/ }"; else printf '(no options)'; fi
}

for user in "${users[@]}"; do
    for tree in example hostile scan small large probe; do
        for opts in "${option_sets[@]}"; do
            o=${opts:+$opts$S}
            sets=("$o$tree" "$o$tree/" "$o$tree/***.exe" "$o$tree/*" "$o$tree/**" "$o$trees/$tree")
            case $tree in
            hostile) sets+=("$o$tree/r/***.EXE" "$o$tree/n/*" "$o$tree/s/*" "$o$tree/n/long/**"
                "$o$tree/r/cut/infected-?.exe" "$o$tree/**/*.exe" "$o$tree/n/deep**") ;;
            example) sets+=("$o$tree/apps/setup.exe" "$o$tree/*.EXE" "$o$tree/??????.exe"
                "$o./$tree" "$o$tree/../$tree/apps") ;;
            esac
            group "$user" "$tree  $(label_of "$opts")" "${sets[@]}"
        done
    done
    long_literal=$(printf 'example/%0600d' 0)
    long_codes=example/$(printf '?%.0s' $(seq 600))
    for opts in "" "-IgnoreSig${S}-Hide${S}C"; do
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
            "${o}*${S}**"
    done
    group "$user" "command lines" "" "-Hide" "-Hide${S}CRUV" "-IgnoreSig" "-IgnoreSig${S}-Hide" \
        "-${S}example" "-Q${S}example" "-hide${S}cr${S}example" "-Install${S}example" \
        "example${S}-IgnoreSig" "-Hide${S}VERBOSE${S}hostile" "-Hide${S}${S}example" \
        "-Hide${S}example" "example${S}example${S}PrmptOnErr" "-I${S}-H${S}C${S}hostile/r"
done

echo
if [ "$differ" = 0 ]; then
    echo "compare_builds: identical: $compared groups, $runs runs of each build"
    exit 0
fi
echo "compare_builds: DIFFERENT: $differ of $compared groups differ ($runs runs of each build)"
exit 1
