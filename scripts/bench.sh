#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures posecat and qra: the micro-benchmarks, then whole-process runs on the standard
# scenarios side by side with their yardsticks (lean C programs of the shared performance kit:
# the floor and floor-2pass with byte-identical output, verify-floor), ending in a table of
# medians and ratios.
#
#   scripts/bench.sh [DATA_DIR] [SCENARIO...]     scenarios S, M, L (default: these three), XL
#
# DATA_DIR (default: $TMPDIR/quellmar-perfdata, outside the repository) receives one
# directory per scenario, generated once and kept, and results/ with every raw figure. L takes
# about 1.4 GiB and a minute to generate; XL (30,000 archives of 100 entries, 5 GB apparent
# size) is only run when named. Without the kit (a plain clone), the floor comparison is
# skipped and says so: posecat is timed alone, on the scenarios that DATA_DIR already holds.
#
# Every round that sets a tool beside a yardstick runs its commands alternately: a pass runs
# each command once, one after the other, and a round is RUNS passes, so that a slow spell of a
# shared machine hits both sides of a ratio alike. The summary gives each command's median over
# all its runs and, for each ratio, the median of the ratios of the two commands' runs in the
# same pass (one JSON file per pass in results/).
# Environment:
#   RUNS=n          passes per round (default 5; the start-up round makes 20 times as many)
#   ROUNDS=n        rounds, each after the previous on the same scenario (default 8)
#   NOFILE=n        the hard limit on open files of XL's extra rounds (default 1024), far
#                   below XL's 30,000 archives, so that what they time is the reopening of
#                   archives whose descriptors were given back
#   MICRO=0         skip the micro-benchmarks
#   PARTS="posecat qra checks report"   which rounds to run:
#                     posecat  posecat against the floor and floor-2pass (limits 50 and max),
#                              and on XL again with posecat under NOFILE (the floors cannot
#                              mount XL under it, so they run under the machine's limit)
#                     qra      qra's listings and info against verify-floor --list, which
#                              against posecat; on XL ls, verify --fast and conflicts against
#                              verify-floor --list, and again all of them under NOFILE
#                     checks   qra's whole-content checks, M and L only: verify against
#                              verify-floor; verify --fast, conflicts and diff against
#                              verify-floor --list (L's verify takes over a minute: RUNS=3)
#                     report   qra report against qra conflicts, and the comparison against
#                              qra diff (M, L and XL), the size of each page, and where
#                              Chromium is installed the time the page takes to draw
#                   Three more rounds are left out of the default because they are slow and
#                   disturb the machine, and are best run on L alone
#                   (PARTS="cold latency" scripts/bench.sh DATA_DIR L):
#                     cold     posecat, floor and floor-2pass, each run after dropping the
#                              whole machine's page cache; as root only
#                     latency  the same through latency_fs, a FUSE mount that waits LATENCY_US
#                              before each request as a network share does, each run on a
#                              fresh mount; needs /dev/fuse and fusermount3
#                   (for these two, ROUNDS defaults to 1)
#                     python   the Python module (bench/python/quellmar_bench.py): M's reads
#                              against verify-floor, 8 threads against 1, L's listing into
#                              columns against qra ls, bytes per key of its columns, import
#                              time; needs M and L (PARTS=python scripts/bench.sh DATA M L)
#                     writers  qra extract, pack and repack against their yardsticks (verify-floor
#                              plus cp -r of the extracted tree, zstd -3 -r, cp of the archives),
#                              alternated by the kit's alternate.py, RUNS runs each, and their
#                              peak RSS; writes an extracted tree of 3.4 GB beside M (minutes)
#                     digests  qra digest, M and L: digest --jobs 1 against verify-floor on
#                              M; on L digest against verify, digest --check against digest,
#                              and diff of two digest lists against diff of the two contents,
#                              alternated by the kit's alternate.py, RUNS runs each, and their
#                              peak RSS (the lists, about 1.5 GB each for L, go beside DATA_DIR's
#                              scenarios)
#                     mount    qra mount: find and tar through a mount of M, the first walk on a
#                              fresh mount and the second on a mounted one, against find and
#                              tar of the tree that qra extract writes (kept beside M, 3.4 GB,
#                              warm); 8 readers of disjoint eighths of M's files against one;
#                              L mounted and ready against qra ls L; the mount's peak
#                              RSS on L after a find. Needs /dev/fuse
#   LATENCY_US=n    the latency round's wait per request, in microseconds (default 200)
#   QUELLMAR_PERF_KIT     the performance kit (default: ../shared/perf next to the repository)
#   QUELLMAR_PERF_SCRATCH where the kit is copied and the floor built ($TMPDIR/quellmar-perf-kit)
#   QUELLMAR_CMAKE_ARGS   extra CMake arguments for the build (see setup.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup
quellmar_bench_setup

tmp="${TMPDIR:-/tmp}"
data="${1:-$tmp/quellmar-perfdata}"
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- S M L
kit="${QUELLMAR_PERF_KIT:-$root/../shared/perf}"
scratch="${QUELLMAR_PERF_SCRATCH:-$tmp/quellmar-perf-kit}"
runs="${RUNS:-5}"
parts=" ${PARTS:-posecat qra checks report} "
rounds="${ROUNDS:-8}"
nofile="${NOFILE:-1024}"
max=18446744073709551615
# The prefix that runs a command under the lowered hard limit on open files (soft limit too).
low_nofile=(prlimit "--nofile=$nofile:$nofile")

# Release build with the benchmarks, in a directory of its own.
build="$root/build/bench"
quellmar_configure "$build" -DCMAKE_BUILD_TYPE=Release \
  -DQUELLMAR_BUILD_TESTS=OFF -DQUELLMAR_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)"
posecat="$build/quellmar-tools/posecat"
qra="$build/quellmar-tools/qra"
latency_fs="$build/bench/latency_fs/latency_fs"
# The cold and latency rounds take seconds per run: one round unless asked for more.
slow_rounds="${ROUNDS:-1}"

# The kit brings the floor and the scenario generator. Without it posecat is timed alone, on
# the scenarios that DATA_DIR already holds.
if [ -f "$kit/floor.c" ] && [ -f "$kit/gen.py" ]; then
  # The kit is read-only where it is shared: build the floor in a copy.
  rm -rf "$scratch"
  cp -r "$kit" "$scratch"
  make -s -C "$scratch" floor floor-2pass verify-floor
  floor="$scratch/floor"
  floor_2pass="$scratch/floor-2pass"
  tools=(posecat floor floor-2pass)
else
  echo "No performance kit at $kit (QUELLMAR_PERF_KIT): the floor comparison is skipped," \
    "and posecat is timed alone on the scenarios already in $data"
  floor=""
  tools=(posecat)
fi

scenario_args() {
  case "$1" in
    S) echo "--archives 1 --entries 100 --tokens 200" ;;
    M) echo "--archives 200 --entries 2000 --tokens 20000" ;;
    L) echo "--archives 3000 --entries 5000 --tokens 65535" ;;
    XL) echo "--archives 30000 --entries 100 --tokens 2000" ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

# tool_command TOOL DIR LIMIT: the command line that prints the catalog of DIR.
tool_command() {
  case "$1" in
    posecat) echo "$posecat --limit $3 $2" ;;
    floor) echo "$floor $2 $3" ;;
    floor-2pass) echo "$floor_2pass $2 $3" ;;
  esac
}

out="$data/results"
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.txt

# alternating NAME ROUNDS PASSES WARMUP HYPERFINE_ARG...: times the commands of HYPERFINE_ARG
# (-n NAME COMMAND pairs, and options for every run such as -i or --prepare) alternately:
# WARMUP passes that are not kept, then ROUNDS rounds of PASSES passes, each pass one run of
# every command in turn, in results/NAME-ROUND-PASS.json. Each ratio then comes from runs
# taken seconds apart, never from one command's block of runs against another's.
alternating() {
  local name="$1" nrounds="$2" passes="$3" warmup="$4" round pass
  shift 4
  for pass in $(seq "$warmup"); do
    hyperfine -N --runs 1 --style none "$@" >/dev/null 2> >(quiet_hyperfine)
  done
  for round in $(seq "$nrounds"); do
    echo "$name: round $round of $nrounds, $passes passes"
    for pass in $(seq "$passes"); do
      hyperfine -N --runs 1 --style none --export-json "$out/$name-$round-$pass.json" "$@" \
        >/dev/null 2> >(quiet_hyperfine)
    done
  done
}

# quiet_hyperfine: hyperfine's standard error without the warning that it ignored a status
# that was asked for (-i: the checks' status 3), which would come once per pass.
quiet_hyperfine() {
  grep -v -e 'Warning: Ignoring non-zero exit code' -e '^ *$' >&2 || true
}

timed=()
for s in "$@"; do
  dir="$data/$s"
  if [ ! -f "$dir/expected-all.txt" ]; then
    if [ -z "$floor" ]; then
      echo "$s: skipped: no scenario in $dir, and its generator is part of the kit"
      continue
    fi
    rm -rf "$dir"
    # shellcheck disable=SC2046
    python3 "$scratch/gen.py" "$dir" $(scenario_args "$s")
  fi
  # posecat's output must be the expected output, byte for byte, before anything is timed.
  "$posecat" --limit 50 "$dir" | cmp - "$dir/expected-limit50.txt"
  "$posecat" --limit "$max" "$dir" | cmp - "$dir/expected-all.txt"
  if [ -n "$floor" ]; then
    "$floor" "$dir" "$max" | cmp - "$dir/expected-all.txt"
    echo "$s: posecat and floor print exactly the expected output"
  else
    echo "$s: posecat prints exactly the expected output"
  fi
  if [ "$s" = XL ]; then
    echo "$nofile" >"$out/nofile.txt"
    "${low_nofile[@]}" "$posecat" --limit 50 "$dir" | cmp - "$dir/expected-limit50.txt"
    "${low_nofile[@]}" "$posecat" --limit "$max" "$dir" | cmp - "$dir/expected-all.txt"
    echo "$s: posecat prints exactly the expected output under a hard limit of $nofile open files"
  fi
  timed+=("$s")
done

if [[ "$parts" == *" posecat "* ]] && [ "${MICRO:-1}" = 1 ]; then
  "$build/bench/quellmar_benchmarks" --benchmark_out="$out/micro.json" \
    --benchmark_out_format=json --benchmark_counters_tabular=true
fi

# posecat_commands DIR [PREFIX...]: sets commands to hyperfine's name and command pairs of
# posecat and the floors on the scenario at DIR, limit 50 then max, each tool beside the floors;
# posecat runs behind PREFIX (such as a lowered limit on open files), the floors without it.
posecat_commands() {
  local at="$1" lim tool command
  shift
  commands=()
  for lim in 50 max; do
    for tool in "${tools[@]}"; do
      command="$(tool_command "$tool" "$at" "${lim/max/$max}")"
      [ "$tool" = posecat ] && [ $# -gt 0 ] && command="$* $command"
      commands+=(-n "$s $tool $lim" "$command")
    done
  done
}

if [[ "$parts" == *" posecat "* ]]; then
startup=(-n "posecat --version" "$posecat --version")
if [ -n "$floor" ]; then
  echo "start-up: posecat --version against the floor's empty run (no arguments, status 2)"
  startup+=(-n "floor (empty run)" "$floor")
else
  echo "start-up: posecat --version"
fi
alternating startup "$rounds" $((runs * 20)) 5 -i "${startup[@]}"

for s in "${timed[@]}"; do
  dir="$data/$s"
  posecat_commands "$dir"
  alternating "$s" "$rounds" "$runs" 2 "${commands[@]}"
  if [ "$s" = XL ]; then
    # posecat under the lowered limit; the floors keep every archive open, cannot mount XL
    # under it and so run under the machine's limit.
    echo "$s: posecat under a hard limit of $nofile open files, the floors under $(ulimit -Hn)"
    posecat_commands "$dir" "${low_nofile[@]}"
    alternating "nofile-$s" "$rounds" "$runs" 2 "${commands[@]}"
  fi
  for lim in 50 "$max"; do
    for tool in "${tools[@]}"; do
      read -r -a cmd <<<"$(tool_command "$tool" "$dir" "$lim")"
      env time -f "$s $tool $lim %M %R" "${cmd[@]}" >/dev/null 2>>"$out/memory.txt"
    done
  done
  strace -f -o "$out/$s-strace.txt" -e trace=openat,open,pread64,read,fstat,newfstatat,statx \
    "$posecat" --limit 50 "$dir" >/dev/null
done
fi

# qra's verbs against their yardsticks: the listings and info against the floor of listing
# every index entry (verify-floor --list: one read per index, rows formatted by hand), which
# against posecat's default run, which does strictly more lookups.
if [[ "$parts" == *" qra "* ]] && [ -n "$floor" ]; then
  for s in "${timed[@]}"; do
    [ "$s" = S ] && continue
    dir="$data/$s"
    # Every row that the floor lists is one copy that qra ls --all lists (plus a header line).
    floor_rows="$("$scratch/verify-floor" --list "$dir" 2>/dev/null | wc -l)"
    qra_rows="$("$qra" ls --all "$dir" | wc -l)"
    [ "$qra_rows" -eq $((floor_rows + 1)) ] || { echo "$s: qra ls --all lists $qra_rows rows, the floor $floor_rows" >&2; exit 1; }
    echo "$s: qra ls --all lists the $floor_rows index entries that the floor lists"
    if [ "$s" = XL ]; then
      # 30,000 archives: the listing and the checks that read every index, against the floor
      # that opens and closes each archive in turn, then the same under the lowered limit.
      qra_commands=(-n "$s verify-floor --list" "$scratch/verify-floor --list $dir"
        -n "$s qra ls" "$qra ls $dir"
        -n "$s qra verify --fast" "$qra verify $dir --fast"
        -n "$s qra conflicts" "$qra conflicts $dir")
      alternating "qra-$s" "$rounds" "$runs" 1 -i "${qra_commands[@]}"
      # What qra prints (and its status) must not depend on the limit.
      for verb in "ls" "verify --fast" "conflicts"; do
        # shellcheck disable=SC2086
        if [ "$( { "$qra" $verb "$dir" || echo "status $?"; } | sha256sum)" != \
          "$( { "${low_nofile[@]}" "$qra" $verb "$dir" || echo "status $?"; } | sha256sum)" ]; then
          echo "$s: qra $verb prints otherwise under a hard limit of $nofile open files" >&2
          exit 1
        fi
      done
      echo "$s: qra ls, verify --fast and conflicts print the same under a hard limit of" \
        "$nofile open files; verify-floor and qra both run under it"
      low=()
      for ((i = 0; i < ${#qra_commands[@]}; i += 3)); do
        low+=(-n "${qra_commands[i + 1]}" "${low_nofile[*]} ${qra_commands[i + 2]}")
      done
      alternating "nofile-qra-$s" "$rounds" "$runs" 1 -i "${low[@]}"
    else
      alternating "qra-$s" "$rounds" "$runs" 1 -i \
        -n "$s verify-floor --list" "$scratch/verify-floor --list $dir" \
        -n "$s qra ls --all" "$qra ls --all $dir" \
        -n "$s qra ls" "$qra ls $dir" \
        -n "$s qra info" "$qra info $dir" \
        -n "$s posecat 50" "$posecat --limit 50 $dir" \
        -n "$s qra which" "$qra which $dir eor/portal:0x0E000007"
    fi
    verbs=("ls --all" "ls" "info")
    [ "$s" = XL ] && verbs=("ls" "verify --fast" "conflicts")
    # Status 3 (conflicts found) is no failure here.
    for verb in "${verbs[@]}"; do
      # shellcheck disable=SC2086
      env time -q -f "$s|qra $verb|%M" "$qra" $verb "$dir" >/dev/null 2>>"$out/qra-memory.txt" ||
        [ $? -eq 3 ]
    done
  done
fi

# qra's whole-content checks. diff compares each scenario with a copy (hard links, outside the
# scenario's directory) in which three archives were replaced by copies of others.
if [[ "$parts" == *" checks "* ]] && [ -n "$floor" ]; then
  for s in "${timed[@]}"; do
    [ "$s" = S ] && continue
    if [ "$s" = XL ]; then
      echo "$s: no checks round (its verify --fast and conflicts are timed in the qra round)"
      continue
    fi
    dir="$data/$s"
    changed="$data/$s-changed"
    if [ ! -d "$changed" ]; then
      cp -al "$dir" "$changed.tmp"
      for n in 00010 00500 01000; do
        [ -f "$changed.tmp/content_$n.qra" ] || continue
        rm "$changed.tmp/content_$n.qra"
        cp "$dir/content_00001.qra" "$changed.tmp/content_$n.qra"
      done
      mv "$changed.tmp" "$changed"
    fi
    "$scratch/verify-floor" "$dir" >"$out/verify-floor-$s.txt"
    "$qra" verify "$dir" | tail -n 1 >"$out/qra-verify-$s.txt"
    echo "$s: verify-floor: $(cat "$out/verify-floor-$s.txt")"
    echo "$s: qra verify:   $(cat "$out/qra-verify-$s.txt")"
    # The runs just above have warmed the page cache: no warm-up pass, which on L would take
    # minutes.
    alternating "qra-checks-$s" "$rounds" "$runs" 0 -i \
      -n "$s verify-floor" "$scratch/verify-floor $dir" \
      -n "$s qra verify --jobs 1" "$qra verify $dir --jobs 1" \
      -n "$s qra verify" "$qra verify $dir" \
      -n "$s verify-floor --list" "$scratch/verify-floor --list $dir" \
      -n "$s qra verify --fast" "$qra verify $dir --fast" \
      -n "$s qra conflicts" "$qra conflicts $dir" \
      -n "$s qra diff" "$qra diff $dir $changed"
    # Status 3 (something found: diff always finds the replaced archives) is no failure here.
    for verb in "verify --jobs 1" "verify" "verify --fast" "conflicts"; do
      # shellcheck disable=SC2086
      env time -q -f "$s|qra $verb|%M" "$qra" $verb "$dir" >/dev/null 2>>"$out/qra-memory.txt" ||
        [ $? -eq 3 ]
    done
    env time -q -f "$s|qra diff|%M" "$qra" diff "$dir" "$changed" >/dev/null \
      2>>"$out/qra-memory.txt" || [ $? -eq 3 ]
  done
fi

# qra report beside the verbs whose work it repeats: conflicts (one merged listing) and diff (two
# listings side by side), then the size of each page and, with Chromium at hand, the time the
# page takes from its start to its first drawn treemap (the page's own data-render-ms).
if [[ "$parts" == *" report "* ]]; then
  for s in "${timed[@]}"; do
    [ "$s" = S ] && continue
    dir="$data/$s"
    pages="$out/report-$s"
    mkdir -p "$pages"
    "$qra" report "$dir" -o "$pages/r.html" --no-progress
    # L' of the checks round when it ran (three archives replaced), else the scenario itself.
    other="$data/$s-changed"
    [ -d "$other" ] || other="$dir"
    "$qra" report "$dir" "$other" -o "$pages/d.html" --no-progress
    stat -c '%s' "$pages/r.html" >"$out/report-size-$s.txt"
    stat -c '%s' "$pages/d.html" >"$out/report-diff-size-$s.txt"
    echo "$s: page $(cat "$out/report-size-$s.txt") bytes, comparison $(cat "$out/report-diff-size-$s.txt") bytes"
    alternating "qra-report-$s" "$rounds" "$runs" 1 -i \
      -n "$s qra conflicts" "$qra conflicts $dir" \
      -n "$s qra report" "$qra report $dir -o $pages/r.html" \
      -n "$s qra diff OLD NEW" "$qra diff $dir $other" \
      -n "$s qra report OLD NEW" "$qra report $dir $other -o $pages/d.html"
    if command -v chromium >/dev/null; then
      sandbox=()
      [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
      profile="$(mktemp -d)"
      chromium --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        "${sandbox[@]}" --user-data-dir="$profile" --dump-dom "file://$pages/r.html" 2>/dev/null |
        grep -o 'data-render-ms="[0-9]*"' >"$out/report-render-$s.txt" || true
      rm -rf "$profile"
      echo "$s: page drawn in $(cat "$out/report-render-$s.txt")"
    fi
  done
fi

# Cold page cache: what a first run after a reboot pays, the reads of thousands of archives
# coming from the disk.
if [[ "$parts" == *" cold "* ]]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cold: skipped: dropping the page cache before each run needs root," \
      "and this runs as $(id -un)"
  else
    echo "cold: every run starts with 'sync; echo 3 > /proc/sys/vm/drop_caches', which drops" \
      "the page cache of the whole machine, not only the scenario's"
    for s in "${timed[@]}"; do
      posecat_commands "$data/$s"
      alternating "cold-$s" "$slow_rounds" "$runs" 0 \
        --prepare "sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'" "${commands[@]}"
    done
  fi
fi

# Slow storage: the scenario behind latency_fs, which waits LATENCY_US before each lookup,
# attribute query, open, read and listing, as a network share answers each with a round trip.
# Each run starts on a fresh mount (hyperfine's --prepare unmounts and mounts again): the
# kernel keeps a FUSE mount's names, attributes and file data with the mount and forgets them
# all when it goes, so every run starts with nothing of the scenario cached above latency_fs,
# while the underlying disk's page cache stays warm and the round measures the added latency,
# not the disk. (Mount options that disable the kernel's caches instead would make every
# repeated query within a run pay the wait too, which no network share does.)
if [[ "$parts" == *" latency "* ]]; then
  if [ ! -x "$latency_fs" ]; then
    echo "latency: skipped: latency_fs was not built (pkg-config finds no fuse3: libfuse3-dev)"
  elif [ ! -e /dev/fuse ]; then
    echo "latency: skipped: there is no /dev/fuse (no FUSE in this kernel or container)"
  elif ! command -v fusermount3 >/dev/null; then
    echo "latency: skipped: there is no fusermount3 (package fuse3)"
  else
    latency_us="${LATENCY_US:-200}"
    echo "$latency_us" >"$out/latency-us.txt"
    mount_parent="$(mktemp -d "$tmp/quellmar-latency.XXXXXX")"
    mount_point="$mount_parent/mnt"
    mkdir "$mount_point"
    # Listed in the mount table even when latency_fs has died and the mount point cannot be
    # looked at any more; a mount still in use is detached lazily.
    unmount_latency_fs() {
      if awk -v m="$mount_point" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; then
        fusermount3 -u "$mount_point" 2>/dev/null || fusermount3 -uz "$mount_point" || true
      fi
      rmdir "$mount_point" "$mount_parent" 2>/dev/null || true
    }
    # Unmounted whatever happens: on success, on a failed check and on ^C.
    trap unmount_latency_fs EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    for s in "${timed[@]}"; do
      mount_latency_fs=("$latency_fs" --latency-us "$latency_us" "$data/$s" "$mount_point")
      "${mount_latency_fs[@]}"
      "$posecat" --limit 50 "$mount_point" | cmp - "$data/$s/expected-limit50.txt"
      "$posecat" --limit "$max" "$mount_point" | cmp - "$data/$s/expected-all.txt"
      checked="posecat prints"
      if [ -n "$floor" ]; then
        "$floor" "$mount_point" "$max" | cmp - "$data/$s/expected-all.txt"
        checked="posecat and floor print"
      fi
      echo "$s: through latency_fs ($latency_us µs per request), $checked exactly the" \
        "expected output"
      remount="fusermount3 -u $(printf '%q' "$mount_point") &&"
      remount+=" $(printf '%q ' "${mount_latency_fs[@]}")"
      posecat_commands "$mount_point"
      alternating "latency-$s" "$slow_rounds" "$runs" 0 --prepare "sh -c '$remount'" \
        "${commands[@]}"
      fusermount3 -u "$mount_point"
    done
    unmount_latency_fs
    trap - EXIT INT TERM
  fi
fi

# The writers: each side of a pair removes its previous output first, and writes to the file
# system of DATA_DIR.
if [[ "$parts" == *" writers "* ]]; then
  if [ -z "$floor" ] || [ ! -f "$scratch/alternate.py" ]; then
    echo "writers: skipped: needs the kit's verify-floor and alternate.py"
  else
    w="$data/writers"
    mkdir -p "$w"
    for s in "${timed[@]}"; do
      [ "$s" = S ] && continue
      dir="$data/$s"
      alternate() { python3 "$scratch/alternate.py" "$runs" "$1" "$2" | tee -a "$out/writers-$s.txt"; }
      echo "$s: qra repack against cp of the archives" | tee -a "$out/writers-$s.txt"
      alternate "rm -f $w/R.qra; $qra repack $dir -o $w/R.qra --no-progress" \
        "rm -rf $w/CP; mkdir $w/CP; cp $dir/*.qra $w/CP/"
      env time -f "$s|qra repack|%M" "$qra" repack "$dir" -o "$w/R.qra" --no-progress \
        >/dev/null 2>>"$out/writers-memory.txt"
      [ "$s" = M ] || continue
      # The tree that pack reads and that cp -r copies is the one extract writes.
      [ -d "$w/T" ] || "$qra" extract --no-progress "$dir" "$w/T" >/dev/null
      echo "$s: qra extract against verify-floor plus cp -r of the tree" | tee -a "$out/writers-$s.txt"
      alternate "rm -rf $w/X; $qra extract --jobs 2 --no-progress $dir $w/X" \
        "rm -rf $w/T2; $scratch/verify-floor $dir; cp -r $w/T $w/T2"
      echo "$s: qra pack against zstd -3 -r" | tee -a "$out/writers-$s.txt"
      alternate "rm -f $w/P.qra; $qra pack --level 3 --jobs 2 --no-progress $w/T -o $w/P.qra" \
        "rm -rf $w/Z; zstd -3 -q -r $w/T --output-dir-mirror $w/Z"
      env time -f "$s|qra extract|%M" "$qra" extract --force --jobs 2 --no-progress "$dir" "$w/X" \
        >/dev/null 2>>"$out/writers-memory.txt"
      env time -f "$s|qra pack|%M" "$qra" pack --level 3 --jobs 2 --no-progress "$w/T" -o "$w/P.qra" \
        >/dev/null 2>>"$out/writers-memory.txt"
      rm -rf "$w/X" "$w/T2" "$w/Z"
    done
  fi
fi

# The digests: each pair alternated; the lists are written once, before the runs.
if [[ "$parts" == *" digests "* ]]; then
  if [ -z "$floor" ] || [ ! -f "$scratch/alternate.py" ]; then
    echo "digests: skipped: needs the kit's verify-floor and alternate.py"
  else
    for s in "${timed[@]}"; do
      dir="$data/$s"
      alternate() { python3 "$scratch/alternate.py" "$runs" "$1" "$2" | tee -a "$out/digests-$s.txt"; }
      case "$s" in
      M)
        echo "$s: qra digest --jobs 1 against verify-floor" | tee -a "$out/digests-$s.txt"
        alternate "$qra digest --jobs 1 --no-progress $dir" "$scratch/verify-floor $dir"
        env time -f "$s|qra digest --jobs 1|%M" "$qra" digest --jobs 1 --no-progress "$dir" \
          >/dev/null 2>>"$out/digests-memory.txt"
        ;;
      L)
        changed="$data/$s-changed" # made by the checks round
        [ -f "$data/$s.digests" ] || "$qra" digest --no-progress "$dir" >"$data/$s.digests"
        if [ -d "$changed" ] && [ ! -f "$data/$s-changed.digests" ]; then
          "$qra" digest --no-progress "$changed" >"$data/$s-changed.digests"
        fi
        echo "$s: qra digest against qra verify" | tee -a "$out/digests-$s.txt"
        alternate "$qra digest --no-progress $dir" "$qra verify --no-progress $dir"
        echo "$s: qra digest --check against qra digest" | tee -a "$out/digests-$s.txt"
        alternate "$qra digest --check $data/$s.digests --no-progress $dir" \
          "$qra digest --no-progress $dir"
        if [ -d "$changed" ]; then
          echo "$s: qra diff of the lists against qra diff of the contents" |
            tee -a "$out/digests-$s.txt"
          alternate "$qra diff $data/$s.digests $data/$s-changed.digests" \
            "$qra diff $dir $changed"
        fi
        env time -f "$s|qra digest|%M" "$qra" digest --no-progress "$dir" \
          >/dev/null 2>>"$out/digests-memory.txt"
        ;;
      esac
    done
  fi
fi

# The mount: each side of a pair by the kit's alternate.py, RUNS runs each after one warm run.
# A first walk mounts, walks and unmounts, so that it counts the mount's start too.
if [[ "$parts" == *" mount "* ]]; then
  if [ ! -c /dev/fuse ] || [ ! -f "$scratch/alternate.py" ]; then
    echo "mount: skipped: needs /dev/fuse and the kit's alternate.py"
  else
    m="$data/mount"
    mkdir -p "$m/mnt"
    [ -d "$m/T" ] || "$qra" extract --no-progress "$data/M" "$m/T" >/dev/null
    alternate() { python3 "$scratch/alternate.py" "$runs" "$1" "$2" | tee -a "$out/mount.txt"; }
    fresh() { echo "$qra mount $data/M $m/mnt >/dev/null && $1; $qra unmount $m/mnt"; }
    echo "M: find through a fresh mount against find of the extracted tree" | tee -a "$out/mount.txt"
    alternate "$(fresh "find $m/mnt -type f | wc -l")" "find $m/T -type f | wc -l"
    echo "M: tar through a fresh mount against tar of the extracted tree" | tee -a "$out/mount.txt"
    alternate "$(fresh "tar -cf - -C $m/mnt . | wc -c")" "tar -cf - -C $m/T . | wc -c"
    echo "M: 8 readers of disjoint eighths of M's files against one reader of them all, each on a fresh mount" \
      | tee -a "$out/mount.txt"
    (cd "$m/T" && find . -type f | sed 's|^\./||') >"$m/files.txt"
    rm -f "$m"/part.*
    split -n l/8 -d "$m/files.txt" "$m/part."
    alternate "$(fresh "(cd $m/mnt && for p in $m/part.*; do xargs -a \$p -d '\\n' cat >/dev/null & done; wait)")" \
      "$(fresh "(cd $m/mnt && xargs -a $m/files.txt -d '\\n' cat >/dev/null)")"
    "$qra" mount "$data/M" "$m/mnt" >/dev/null
    echo "M: find through a mount walked before, against the same" | tee -a "$out/mount.txt"
    alternate "find $m/mnt -type f | wc -l" "find $m/T -type f | wc -l"
    echo "M: tar through a mount read before, against the same" | tee -a "$out/mount.txt"
    alternate "tar -cf - -C $m/mnt . | wc -c" "tar -cf - -C $m/T . | wc -c"
    "$qra" unmount "$m/mnt"
    echo "L: mounted and ready against qra ls L" | tee -a "$out/mount.txt"
    alternate "$qra mount $data/L $m/mnt >/dev/null; $qra unmount $m/mnt" "$qra ls $data/L"
    pid="$("$qra" mount --json "$data/L" "$m/mnt" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')"
    find "$m/mnt" -type f | wc -l >/dev/null
    echo "L: peak RSS of the mount after a find: $(grep VmHWM "/proc/$pid/status")" | tee -a "$out/mount.txt"
    "$qra" unmount "$m/mnt"
  fi
fi

# The Python module: reads of M against verify-floor, 8 threads against 1, the listing of L into
# columns against qra ls, the columns' bytes per key, and the import (bench/python).
if [[ "$parts" == *" python "* ]]; then
  if [ -z "$floor" ] || [ ! -d "$data/M" ] || [ ! -d "$data/L" ]; then
    echo "python: skipped: needs the kit's verify-floor and the scenarios M and L"
  elif [ ! -d "$build/quellmar-python/quellmar" ]; then
    echo "python: skipped: the build made no Python module (pybind11-dev, python3-dev)"
  else
    PYTHONPATH="$build/quellmar-python" /usr/bin/python3 "$root/bench/python/quellmar_bench.py" \
      "$runs" "$data/M" "$data/L" "$scratch/verify-floor" "$qra" | tee "$out/python.txt"
  fi
fi

python3 "$root/scripts/bench_report.py" "$data" "${timed[@]}" | tee "$out/summary.md"
