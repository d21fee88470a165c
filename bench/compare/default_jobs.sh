# Sourced by the benchmarks: default_jobs CORES prints zankuchk's default jobs on CORES
# processors (scheduler/scheduler.cpp's default_jobs): a worker a processor (at least 3, at
# most 16) and the listers beside them (one for every 4 jobs from 4 on, at most 2); one job on
# one processor.
default_jobs() {
    local cores=$1 workers jobs listers
    if [ "$cores" -le 1 ]; then
        echo 1
        return
    fi
    workers=$((cores < 3 ? 3 : cores > 16 ? 16 : cores))
    jobs=$((workers < 4 ? 4 : workers))
    while :; do
        listers=$((jobs < 4 ? 0 : jobs / 4 > 2 ? 2 : jobs / 4))
        [ $((jobs - listers)) -lt "$workers" ] || break
        jobs=$((jobs + 1))
    done
    echo "$jobs"
}
