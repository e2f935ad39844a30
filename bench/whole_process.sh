#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole processes, timed by hyperfine: `vmangle digest`, `verify` (also `verify -j 0`, on every
# processor) and `sign` against `md5sum` and `md5sum -c`, on one large config file and on many small
# ones, and the start-up of each alone
# (`--version`, started without a shell); `sign` against a writing peer (APPEND: open, stat, lock,
# look the name up again, read, append, close); `verify -j 15` of a --files-from list against
# `verify -j 1` and against `md5sum -c` of 500 files each, 15 at a time (xargs -P 15), and `verify -w` against
# plain `verify` of the large file. Each pair runs in several rounds of a few runs each, the
# order of the two swapped every round; a round's ratio is the peer's median time over ours, and one
# line per pair gives the median of the rounds' ratios and their quartiles:
#   process/COMMAND/SET ratio=R ours_per_s=O peer_per_s=P ratio_q1=Q1 ratio_q3=Q3
# in files, bytes or runs per second; and the load average before and after them, a line each:
#   load L1 L5 L15 sign writes, so each of its runs (and md5sum's beside it) starts from
# a fresh copy of the small files (hyperfine --prepare).
# Needs BYTES and about 70 MB more of disk in WORK/process, removed at the end.
#   bench/whole_process.sh VMANGLE TEXTGEN APPEND WORK BYTES FILES ROUNDS RUNS
set -euo pipefail
vmangle=$1 textgen=$2 append=$3 work=$4 bytes=$5 files=$6 rounds=$7 runs=$8
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"

dir=$work/process
rm -rf "$dir"
mkdir -p "$dir/small"
cd "$dir"

# The large file, signed, with its md5sum check list.
"$textgen" big.conf "$bytes"
"$vmangle" sign big.conf
md5sum big.conf >big.md5

# Small files of about 2 KiB of config text each, cut from one file at line ends.
"$textgen" all.conf $((files * 2048))
split -n "l/$files" -a 6 all.conf small/f
rm all.conf
(cd small && md5sum -- * >../small.md5)
cp -r small signed
(cd signed && "$vmangle" sign -- *)
# For the runs without a shell: the signed files' names, and check lists of 500 of the unsigned files.
ls -d "$dir"/signed/* >names
mkdir lists
md5sum -- "$dir"/small/* | (cd lists && split -l 500 -a 4 - l)
ls -d "$dir"/lists/* >lists.txt
cat big.conf signed/* small/* >/dev/null # into the page cache

# pair NAME UNITS OURS PEER [PREPARE]; with shell=none, hyperfine starts the commands without a shell.
pair() {
    local name=$1 units=$2 ours=$3 peer=$4 prepare=${5:-}
    local r json=$dir/round.json results=$dir/${name//\//_}.txt
    : >"$results"
    for ((r = 0; r < rounds; r++)); do
        local -a cmds=(-n ours "$ours" -n peer "$peer")
        ((r % 2)) && cmds=(-n peer "$peer" -n ours "$ours")
        hyperfine --style none --warmup 1 --runs "$runs" ${prepare:+--prepare "$prepare"} ${shell:+--shell="$shell"} \
            --export-json "$json" "${cmds[@]}" >"$dir/hyperfine.log" 2>&1 || {
            cat "$dir/hyperfine.log" >&2
            exit 1
        }
        python3 - "$json" >>"$results" <<'EOF'
import json, statistics, sys
r = {x["command"]: statistics.median(x["times"]) for x in json.load(open(sys.argv[1]))["results"]}
print(r["ours"], r["peer"])
EOF
    done
    python3 - "$name" "$units" "$results" <<'EOF'
import statistics, sys
name, units = sys.argv[1], float(sys.argv[2])
pairs = [tuple(map(float, l.split())) for l in open(sys.argv[3])]
ratios = sorted(p / o for o, p in pairs)
q = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else [ratios[0]] * 3
ours = statistics.median(o for o, _ in pairs)
peer = statistics.median(p for _, p in pairs)
print(f"{name} ratio={statistics.median(ratios)} ours_per_s={units / ours} peer_per_s={units / peer} "
      f"ratio_q1={q[0]} ratio_q3={q[2]}")
EOF
}

size=$(stat -c %s big.conf) big=$((bytes >> 20))-MiB small=$files-files
pair "process/digest/$big" "$size" "$vmangle digest big.conf" "md5sum big.conf"
pair "process/verify/$big" "$size" "$vmangle verify big.conf" "md5sum -c big.md5"
pair "process/verify/$small" "$files" "cd signed && $vmangle verify -- *" "cd small && md5sum -c ../small.md5"
pair "process/verify-jobs/$small" "$files" "cd signed && $vmangle verify -j 0 -- *" "cd small && md5sum -c ../small.md5"
# A process that does next to nothing shows what starting one costs: loading and binding its libraries.
runs=$((runs * 100)) shell=none pair "process/startup/version" 1 "$vmangle --version" "md5sum --version"
pair "process/sign/$small" "$files" "cd fresh && $vmangle sign -- *" "cd fresh && md5sum -- *" \
    "rm -rf fresh && cp -r small fresh"
pair "process/sign-locked/$small" "$files" "cd fresh && $vmangle sign -- *" "cd fresh && $append -- *" \
    "rm -rf fresh && cp -r small fresh"
# Without a shell, whose start would weigh on runs of 10 ms, and with more runs to a round.
runs=$((runs * 10)) shell=none pair "process/verify-j15-j1/$small" "$files" \
    "$vmangle verify -j 15 --files-from $dir/names" "$vmangle verify -j 1 --files-from $dir/names"
runs=$((runs * 10)) shell=none pair "process/verify-j15-xargs/$small" "$files" \
    "$vmangle verify -j 15 --files-from $dir/names" "xargs -P 15 -n 1 -a $dir/lists.txt md5sum -c"
pair "process/verify-warn/$big" "$size" "$vmangle verify -w big.conf" "$vmangle verify big.conf"
rm -rf "$dir"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
