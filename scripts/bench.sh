#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark against its peer on the build that scripts/demo.sh makes and prints one table of
# ratios, ours over the peer's (above 1 is faster), each the median of interleaved runs over the
# repetitions, and their spread: the lowest first to the highest third quartile of the per-pair ratios.
# The machines drift, so only these ratios compare from one run to the next, never the absolute rates.
#
# Takes about fifteen minutes and 5 GiB of disk for the text files (in $VMANGLE_BENCH_DIR, default a
# temporary directory). VMANGLE_BENCH_QUICK=1 makes a short run on 64 MiB files, to try the script.
# VMANGLE_BENCH_CPUS (a taskset list, such as 0-7) runs the Java benchmark on those CPUs only: on a
# machine where they are free, the thread-scaling rows then measure the natives, not the other jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

vmangle_need_packages cmake g++ make pkg-config libssl-dev libbenchmark-dev openjdk-17-jdk-headless python3 \
    hyperfine
vmangle_java_home
echo "== building (build/default)" >&2
cmake --preset default -DVMANGLE_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target vmangle_bench vmangle_bench_textfile vmangle_bench_java \
    vmangle_bench_locked_append vmangle >/dev/null
build=$PWD/build/default

work=${VMANGLE_BENCH_DIR:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
install -m 600 tests/data/test.keyblocks "$work/keys"
export VMANGLE_KEY_FILE=$work/keys

if [ "${VMANGLE_BENCH_QUICK:-0}" = 1 ]; then
    size=$((64 << 20)) reps=1 min_time=0.1 file_time=2 java_args="100 3 1 8" rounds=3 runs=2
else
    size=$((1 << 30)) reps=3 min_time=0.5 file_time=40 java_args="200 15 1 8" rounds=5 runs=3
fi
line_size=$((size < 100000000 ? size : 100000000)) shape_size=$((size / 4))
# The shapes whose bytes the search for digest lines meets most often, each in a file of its own.
shapes=(upper pem v-run marks crlf)

echo "== writing text files: config-like and of 1 KiB lines, $size bytes; one line and one of base64," \
    "$line_size; ${shapes[*]}, $shape_size" >&2
"$build/bench/vmangle_bench_textfile" "$work/text.conf" "$size"
"$build/bench/vmangle_bench_textfile" "$work/kib-lines.conf" "$size" kib-lines
"$build/bench/vmangle_bench_textfile" "$work/one-line.conf" "$line_size" one-line
"$build/bench/vmangle_bench_textfile" "$work/base64-line.conf" "$line_size" base64-line
shape_files=("$work/kib-lines.conf" "$work/one-line.conf" "$work/base64-line.conf")
shape_vars=("VMANGLE_BENCH_FILE_KIB_LINES=$work/kib-lines.conf" "VMANGLE_BENCH_FILE_ONE_LINE=$work/one-line.conf"
    "VMANGLE_BENCH_FILE_BASE64_LINE=$work/base64-line.conf")
for shape in "${shapes[@]}"; do
    "$build/bench/vmangle_bench_textfile" "$work/$shape.conf" "$shape_size" "$shape"
    shape_files+=("$work/$shape.conf")
    var=${shape^^}
    shape_vars+=("VMANGLE_BENCH_FILE_${var//-/_}=$work/$shape.conf")
done
cat "$work/text.conf" "${shape_files[@]}" >/dev/null # into the page cache

echo "== engine and mangling" >&2
"$build/bench/vmangle_bench" --benchmark_filter='^(engine|mangle)/' --benchmark_repetitions="$reps" \
    --benchmark_min_time="$min_time" --benchmark_out="$work/native.json" --benchmark_out_format=json >/dev/null
echo "== MD5TextFileDigest and md5sum" >&2
env VMANGLE_BENCH_FILE="$work/text.conf" "${shape_vars[@]}" "$build/bench/vmangle_bench" --benchmark_filter='^file/' \
    --benchmark_min_time="$file_time" --benchmark_out="$work/file.json" --benchmark_out_format=json >/dev/null
rm -f "${shape_files[@]}"
echo "== whole processes: vmangle digest, verify and sign; md5sum" >&2
bench/whole_process.sh "$build/src/tools/vmangle" "$build/bench/vmangle_bench_textfile" \
    "$build/bench/vmangle_bench_locked_append" "$work" "$size" 10000 "$rounds" "$runs" >"$work/process.txt"
echo "== Java methods and the Java cipher" >&2
pin=()
[ -z "${VMANGLE_BENCH_CPUS:-}" ] || pin=(taskset -c "$VMANGLE_BENCH_CPUS")
# shellcheck disable=SC2086 # the arguments are words
"${pin[@]}" java -Djava.library.path="$build/src/common/libVmangle" \
    -cp "$build/bench/vmangle-bench.jar:$build/src/common/java/vmangle.jar" VMangleBench $java_args |
    grep -v '^warmup/' >"$work/java.txt"

# The table takes Google Benchmark's JSON files and text files of lines
# `name ratio=R ours_per_s=O peer_per_s=P ratio_q1=Q1 ratio_q3=Q3`, one line per repetition.
python3 - "$size" "$line_size" "$shape_size" "$work/native.json" "$work/file.json" "$work/process.txt" \
    "$work/java.txt" <<'EOF'
import collections, json, os, re, statistics, sys

size, line_size, shape_size, sources = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]

# name -> (label, peer, goal: a ratio to reach, a note, or None, unit, scale of the rates)
def describe(name):
    parts = name.split("/")
    if parts[0] == "engine":
        n, align, peer = int(parts[1]), parts[2], parts[3]
        label = {64: "64 B", 1024: "1 KiB", 16384: "16 KiB", 1048576: "1 MiB"}[n]
        goal = None
        if peer == "md5" and n >= 16384: goal = 1.03
        if peer == "md5" and n == 1024: goal = 1.00
        if peer == "evp" and n == 64: goal = 1.25
        peer_name = "OpenSSL MD5_*" if peer == "md5" else "OpenSSL EVP"
        return f"engine, {label}, {align}", peer_name, goal, "MB/s", 1e-6
    if parts[0] == "mangle":
        goal = {"get_final_config": 1.15, "return_first_file": 1.10}[parts[1]]
        return parts[1], "same cipher on OpenSSL MD5", goal, "k/s", 1e-3
    if parts[0] == "file":
        mib, mb = f"{size >> 20} MiB", f"{line_size // 1000000} MB"
        shape = f"{shape_size >> 20} MiB"
        what, goal = {"config": (f"{mib} config file", 1.05), "kib-lines": (f"{mib} of 1 KiB lines", 1.00),
                      "one-line": (f"one line of {mb}", 1.00), "base64-line": (f"one line of {mb} of base64", 1.00),
                      "upper": (f"{shape} upper-case KEY_NAME=VALUE config", 1.05),
                      "pem": (f"{shape} of base64 in PEM blocks", 1.05), "v-run": (f"{shape} of lines of 'V'", 1.05),
                      "marks": (f"{shape} of lines dense with #V", 0.90),
                      "crlf": (f"{shape} config file with CR LF", 1.05)}[parts[2]]
        return f"MD5TextFileDigest, {parts[1]}, {what}", "md5sum", goal, "MB/s", 1e-6
    if parts[0] == "process" and parts[1] == "startup":
        # At most 1.25 times md5sum's time: a ratio of at least 0.80.
        return "vmangle --version, start-up", "md5sum --version", 0.80, "runs/s", 1
    if parts[0] == "process" and parts[1] == "sign-locked":
        count = int(parts[2].split("-")[0])
        return (f"vmangle sign, {count:,} files of 2 KiB", "open, stat, lock, stat, read, append, close", 0.90,
                "files/s", 1)
    if parts[0] == "process" and parts[1].startswith("verify-j15-"):
        # 15 threads: a goal only where there are 15 processors for them.
        cores = os.sysconf("SC_NPROCESSORS_ONLN")
        count = int(parts[2].split("-")[0])
        peer, goal = {"j1": ("vmangle verify -j 1", 8.00),
                      "xargs": ("xargs -P 15 md5sum -c, 500 files each", 1.50)}[parts[1].split("-")[2]]
        return (f"vmangle verify -j 15, {count:,} files of 2 KiB", peer,
                goal if cores >= 15 else f"none: {cores} cores, fewer than 15", "files/s", 1)
    if parts[0] == "process" and parts[1] == "verify-warn":
        # At most 1.05 times plain verify's time.
        count = parts[2].split("-")[0]
        return f"vmangle verify -w, {count} MiB config file", "vmangle verify", 0.95, "MB/s", 1e-6
    if parts[0] == "process" and parts[1] == "verify-jobs":
        # All online processors against md5sum -c on one: a goal only where there are enough of them.
        cores = os.sysconf("SC_NPROCESSORS_ONLN")
        count = int(parts[2].split("-")[0])
        return (f"vmangle verify -j 0 ({cores} cores), {count:,} files of 2 KiB", "md5sum -c",
                3.00 if cores >= 8 else f"none: {cores} cores, fewer than 8", "files/s", 1)
    if parts[0] == "process":
        # process/COMMAND/N-files or process/COMMAND/N-MiB: whole runs of the tool and of md5sum.
        command, count, what = parts[1], *parts[2].split("-")
        peer = "md5sum -c" if command == "verify" else "md5sum"
        if what == "MiB":
            return f"vmangle {command}, {count} MiB config file", peer, 1.05, "MB/s", 1e-6
        goal = None if command == "sign" else 1.00
        return f"vmangle {command}, {int(count):,} files of 2 KiB", peer, goal, "files/s", 1
    if parts[0] == "java":
        method, kind = parts[1], parts[2]
        n = kind.split(":")[1]
        if kind.startswith("threads"):
            # No goal: each call looks its classes and methods up by name, a fixed cost of the binding.
            return (f"Java {method}, {n} thread{'s' if n != '1' else ''}", "Java cipher on MessageDigest",
                    "none: fixed road" if n == "1" else None, "k/s", 1e-3)
        if kind.startswith("cipher-scaling"):
            return (f"Java cipher's own {method}, {n} threads over {n} x 1 thread", "linear scaling", None,
                    "k/s", 1e-3)
        return (f"Java {method}, {n} threads over {n} x 1 thread", "linear scaling", 0.90, "k/s", 1e-3)
    return name, "?", None, "", 1

# name -> one (ratio, ours, peer, q1, q3) per repetition
rows = collections.OrderedDict()
loads = []  # the one-minute load average before and after the whole processes
def add(name, ratio, ours, peer, q1, q3):
    rows.setdefault(name, []).append((ratio, ours, peer, q1, q3))

for path in sources:
    if path.endswith(".json"):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration" or "ratio" not in b:
                continue
            add(b["run_name"].removesuffix("/manual_time"), b["ratio"], b["ours_per_s"], b["peer_per_s"],
                b["ratio_q1"], b["ratio_q3"])
        continue
    for line in open(path):
        if line.startswith("load "):
            loads.append(line.split()[1])
        m = re.match(r"(\S+) ratio=(\S+) ours_per_s=(\S+) peer_per_s=(\S+) ratio_q1=(\S+) ratio_q3=(\S+)", line)
        if m:
            add(m.group(1), *map(float, m.groups()[1:]))

print("| Benchmark | Peer | Ours | Peer's | Ratio | Spread | Goal |")
print("|---|---|---:|---:|---:|---:|---|")
missed = 0
for name, runs in rows.items():
    label, peer, goal, unit, scale = describe(name)
    ratio = statistics.median(r[0] for r in runs)
    ours = statistics.median(r[1] for r in runs) * scale
    theirs = statistics.median(r[2] for r in runs) * scale
    spread = f"{min(r[3] for r in runs):.2f}–{max(r[4] for r in runs):.2f}"
    verdict = ""
    if isinstance(goal, str):
        verdict = goal
    elif goal is not None:
        ok = ratio >= goal
        missed += not ok
        verdict = f"≥ {goal:.2f} {'met' if ok else 'MISSED'}"
    print(f"| {label} | {peer} | {ours:,.0f} {unit} | {theirs:,.0f} {unit} | {ratio:.3f} | {spread} | {verdict} |")
print(f"\n{missed} goal(s) missed." if missed else "\nEvery goal met.")
if loads:
    print(f"Load average (one minute) before and after the whole processes: {' and '.join(loads)}.")
EOF
