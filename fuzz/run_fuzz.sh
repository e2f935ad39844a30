#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# run_fuzz.sh TARGET SEEDS WORK: fuzzes TARGET for $VMANGLE_FUZZ_SECONDS (30 by default) or, when
# $VMANGLE_FUZZ_RUNS is set, for that many executions shared out over $VMANGLE_FUZZ_JOBS processes
# (1 by default), starting from the committed SEEDS. New inputs, logs and any crash reproducer go to
# WORK; each process ends its output with libFuzzer's final statistics.
set -eu
jobs=${VMANGLE_FUZZ_JOBS:-1}
mkdir -p "$3/corpus"
target=$(realpath "$1") seeds=$(realpath "$2") work=$(realpath "$3")
cd "$work"
if [ -n "${VMANGLE_FUZZ_RUNS:-}" ]; then
    limit="-runs=$(( (VMANGLE_FUZZ_RUNS + jobs - 1) / jobs ))"
else
    limit="-max_total_time=${VMANGLE_FUZZ_SECONDS:-30}"
fi
set -- "$limit" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
    corpus "$seeds"
if [ "$jobs" -gt 1 ]; then
    # Each job writes fuzz-N.log here; a failing job makes libFuzzer exit non-zero.
    exec "$target" -jobs="$jobs" -workers="$jobs" "$@"
fi
exec "$target" "$@"
