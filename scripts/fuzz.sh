#!/usr/bin/env bash
# A long fuzzing campaign: builds the fuzz targets (clang, libFuzzer with ASan and
# UBSan, halting on every report), then fuzzes every target, or the ones named, at
# once on all cores for the time asked, and prints each target's findings with
# their inputs, its executions and its coverage.
#
#   scripts/fuzz.sh [--minutes N] [--jobs N] [--build DIR] [target...]
#
#   --minutes N  time per target (all targets run at the same time); default 30
#   --jobs N     cores to use in all; default: every core
#   --build DIR  the fuzz build tree; default build-fuzz in the repository
#   target       a target name without "fuzz_" (der, ini, token_load, ...)
#
# Each target starts from its seeds (tests/fixtures/fuzz/<target>/), the inputs
# that once found a fault (tests/fixtures/fuzz-regression/<target>/) and what
# earlier campaigns in the same build tree found (DIR/campaign/corpus/<target>/).
# A campaign does not stop at a finding: every input that makes a target fail is
# kept in DIR/campaign/findings/<target>/ and listed at the end.  Exit status 1
# when there is a finding.  Run it niced on a shared machine: nice -n 19 scripts/fuzz.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

minutes=30
jobs=$(nproc)
build="$root/build-fuzz"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$minutes" in ''|*[!0-9]*|0) echo "fuzz.sh: --minutes takes a whole number above 0" >&2; exit 2 ;; esac
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz.sh: --jobs takes a number above 0" >&2; exit 2 ;; esac

echo "=== building the fuzz targets in $build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
       -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DSUITE_BENCH=OFF "${launcher[@]}" >"$build.configure.log" 2>&1; then
  cat "$build.configure.log"; echo "fuzz.sh: configure failed"; exit 1
fi
rm -f "$build.configure.log"
if ! cmake --build "$build" -j "$jobs" >"$build/fuzz-build.log" 2>&1; then
  grep -E -B2 -A12 'error|Error' "$build/fuzz-build.log" | head -150
  echo "fuzz.sh: build failed"; exit 1
fi

if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$build"/fuzzers/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzzers/fuzz_$t" ] || { echo "fuzz.sh: no fuzz target $t"; exit 2; }
done

# Cores per target: all of them shared out, at least one each (libFuzzer's fork mode).
per=$(( jobs / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
seconds=$(( minutes * 60 ))
campaign="$build/campaign"
mkdir -p "$campaign/logs"
echo "=== fuzzing ${#targets[@]} targets for $minutes minutes each, $per processes each"
pids=()
for t in "${targets[@]}"; do
  corpus="$campaign/corpus/$t"
  findings="$campaign/findings/$t"
  mkdir -p "$corpus" "$findings"
  dirs=()
  for d in "$root/tests/fixtures/fuzz/$t" "$root/tests/fixtures/fuzz-regression/$t"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  # New inputs go to the first corpus directory; the tree's seeds are only read.
  (cd "$campaign/logs" && exec "$build/fuzzers/fuzz_$t" -fork="$per" -max_total_time="$seconds" \
     -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=25 -rss_limit_mb=2048 \
     -artifact_prefix="$findings/" "$corpus" "${dirs[@]}" >"$campaign/logs/$t.log" 2>&1) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

echo
echo "=== results ($minutes minutes per target)"
printf '%-18s %14s %8s %8s %8s %9s\n' target executions cov ft corpus findings
found=0
for t in "${targets[@]}"; do
  log="$campaign/logs/$t.log"
  # The fork mode's last status line: "#<executions>: cov: N ft: N corp: N ...".
  last=$(grep -E '^#[0-9]+: +cov:' "$log" | tail -1)
  execs=$(echo "$last" | sed -nE 's/^#([0-9]+):.*/\1/p')
  cov=$(echo "$last" | sed -nE 's/.* cov: ([0-9]+).*/\1/p')
  ft=$(echo "$last" | sed -nE 's/.* ft: ([0-9]+).*/\1/p')
  corp=$(echo "$last" | sed -nE 's/.* corp: ([0-9]+).*/\1/p')
  n=$(find "$campaign/findings/$t" -type f | wc -l)
  printf '%-18s %14s %8s %8s %8s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$n"
  [ "$n" -eq 0 ] || found=1
done
if [ "$found" -eq 0 ]; then
  echo "no findings"
  exit 0
fi
echo
echo "=== findings (each input run once more through its target; one example per report)"
for t in "${targets[@]}"; do
  declare -A seen=()
  declare -A count=()
  order=()
  while IFS= read -r input; do
    report=$("$build/fuzzers/fuzz_$t" -timeout=25 -rss_limit_mb=2048 "$input" 2>&1)
    summary=$(echo "$report" | grep -m1 -E 'SUMMARY:' || echo "runs clean now")
    if [ -z "${seen[$summary]+x}" ]; then
      seen[$summary]="$input"; count[$summary]=0; order+=("$summary")
      echo "--- $t: $summary"
      echo "input: $input ($(wc -c <"$input") bytes)"
      od -A x -t x1z -v "$input" | head -8
      echo "$report" | grep -E 'ERROR:|runtime error|    #[0-9]+ ' | head -12
    fi
    count[$summary]=$(( ${count[$summary]} + 1 ))
  done < <(find "$campaign/findings/$t" -type f | sort)
  for summary in "${order[@]}"; do
    echo "$t: ${count[$summary]} input(s) give: $summary"
  done
  unset seen count
done
exit 1
