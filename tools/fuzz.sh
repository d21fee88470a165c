#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan, in build-fuzz/) and runs
# every one of them side by side for the given time; fails when any of them finds something.
#   tools/fuzz.sh [SECONDS] [-- LIBFUZZER-OPTIONS...]
# SECONDS defaults to 60 (the CI smoke run). ZANKU_FUZZ_FORK=N runs N processes per fuzzer.
# Corpora grow in build-fuzz/corpus/NAME across runs; findings land in build-fuzz/artifacts/NAME,
# each fuzzer's log in build-fuzz/logs/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_FUZZ_PACKAGES[@]}"

seconds=60
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    seconds=$1
    shift
fi
[ "${1:-}" = "--" ] && shift
fork=${ZANKU_FUZZ_FORK:-1}

dir=build-fuzz
mkdir -p "$dir"
if ! { cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
fi

# Inputs longer than the 16 KB window reach the reads across chunk boundaries; an E01 set's
# first segment is 1 MiB at least.
declare -A max_len=([instruction_length]=12 [pattern]=4096 [check_file]=65536 [walker]=256
                    [archive]=65536 [disk_image]=1310720)

mkdir -p "$dir/logs"
touch "$dir/logs/run.stamp"  # findings of this run are the artifacts newer than this
pids=()
names=()
for name in instruction_length pattern check_file walker archive disk_image; do
    # The archive and disk image fuzzers are built only with ZANKU_ARCHIVES and ZANKU_IMAGES;
    # every other one must be there.
    if ! [ -x "$dir/fuzz_$name" ]; then
        { [ "$name" = archive ] || [ "$name" = disk_image ]; } && continue
        echo "$dir/fuzz_$name was not built" >&2
        exit 1
    fi
    mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
    opts=(-max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name/")
    if [ "$fork" -gt 1 ]; then
        opts+=(-fork="$fork")
    elif [ "$name" = disk_image ]; then
        # libewf drops chunk buffers on some damaged E01s (a reader child ends with them): in
        # jobs of their own, restarted, they never add up past a job's memory; one allocation
        # over 2 GiB is still a finding.
        opts+=(-fork=1 -ignore_ooms=0)
    fi
    if [ "$name" = disk_image ]; then
        opts+=(-rss_limit_mb=4096 -malloc_limit_mb=2048)
    fi
    LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
        "$dir/fuzz_$name" "${opts[@]}" "$@" "$dir/corpus/$name" "$dir/seeds/$name" \
        >"$dir/logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
done

# No fuzzer built, or one that ran nothing, is a failure, never an empty pass.
if [ ${#pids[@]} -eq 0 ]; then
    echo "no fuzzer was built in $dir" >&2
    exit 1
fi
status=0
for i in "${!pids[@]}"; do
    name=${names[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    last=$(grep -E 'cov: [0-9]+' "$dir/logs/$name.log" | tail -n 1 || true)
    # One process reports its executions at the end; with -fork the last status line counts.
    execs=$(awk '/^stat::number_of_executed_units/ {n = $2} /^#[0-9]+:? / {sub(/:/, "", $1); f = substr($1, 2)}
                 END {printf "%.0f\n", n ? n : f}' "$dir/logs/$name.log")
    found=$(find "$dir/artifacts/$name" -type f -newer "$dir/logs/run.stamp" | wc -l)
    echo "$name: exit $rc, findings $found, execs $execs, last: ${last:-none}"
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ] || [ "$execs" -eq 0 ]; then
        status=1
        tail -n 40 "$dir/logs/$name.log"
    fi
done
exit "$status"
