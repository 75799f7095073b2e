#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# the native build, the sanitizer build, the Windows build under Wine and the fuzzers.
# Ends with the list of what failed (if anything) and one line "summary: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }

jobs=$(nproc)
out="${SUITE_BUILD_DIR:-$root/build}"
# Each build tree is removed once its tests have run, so that the run needs room
# for one tree at a time; SUITE_KEEP_BUILDS=1 keeps them for a look afterwards.
keep_builds="${SUITE_KEEP_BUILDS:-0}"
# Line tables are enough for sanitizer and crash stack traces and take a fraction
# of the room of full debug information.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fuzz_seconds="${SUITE_FUZZ_SECONDS:-20}"
# The fuzzers' random seed: fixed, so that a run can be repeated (SUITE_FUZZ_SEED changes it).
fuzz_seed="${SUITE_FUZZ_SEED:-1}"
mkdir -p "$out"
rm -f "$out/failed-output.txt"
passed=0
failed=0
status=0
# What failed, one entry per test, build or fuzzer, named again at the end so that
# the tail of a long log tells it.
failures=()

# fail <what>: counts one failure and remembers its name.
fail() {
  failed=$((failed + 1)); status=1
  failures+=("$1")
}

# run_ctest <name> <build dir> [ctest args]: runs ctest and adds its counts to the totals.
run_ctest() {
  local name="$1" dir="$2"; shift 2
  local log="$out/ctest-$name.log"
  echo "=== tests: $name"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 "$@" 2>&1 | tee "$log"
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    if grep -q "No tests were found" "$log"; then
      return 0
    fi
    echo "ctest ($name) gave no summary"
    fail "ctest ($name) gave no summary"
    return 0
  fi
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$bad" -eq 0 ] || status=1
  # ctest lists the failed tests after "The following tests FAILED:" as
  # "<tab> 33 - name (Failed)".
  # The end of each failed test's output is kept for the list at the end (the build
  # tree, with ctest's own log of every output, is gone by then).
  local t test
  while IFS= read -r t; do
    failures+=("$name: $t")
    test=${t% (*}
    {
      echo "--- $name: $test: the end of its output"
      awk -v t="$test" '
        $0 ~ ("^[0-9]+/[0-9]+ Test: " t "$") { on = 1; n = 0; next }
        on && $0 ~ ("^\"" t "\" end time:") { on = 0; next }
        on { buf[n++ % 30] = $0 }
        END { for (i = (n > 30 ? n - 30 : 0); i < n; i++) print buf[i % 30] }
      ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null
    } >>"$out/failed-output.txt"
  done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p')
}

# done_with <dir>: frees the room a finished build tree takes.
done_with() {
  [ "$keep_builds" = 1 ] || rm -rf "$1"
}

# build <name> <dir> [cmake args]
build() {
  local name="$1" dir="$2"; shift 2
  echo "=== build: $name"
  echo "room left: $(df -h "$out" | awk 'NR==2 {print $4}')"
  if ! cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" "$@" >"$out/configure-$name.log" 2>&1; then
    cat "$out/configure-$name.log"; echo "configure ($name) failed"; return 1
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$out/build-$name.log" 2>&1; then
    grep -E -B2 -A12 'error|Error' "$out/build-$name.log" | head -150
    echo "build ($name) failed"; return 1
  fi
}

# The folders kept in the house style (.clang-format) are checked first: one count.
echo "=== format"
if "$root/scripts/check-format.sh"; then
  echo "format: pkcs11/ and tests/pkcs11/ are in the house style"
  passed=$((passed + 1))
else
  fail "format"
fi

if build native "$out/native"; then
  run_ctest native "$out/native"
else
  fail "build (native)"
fi
done_with "$out/native"

if build sanitize "$out/sanitize" -DSANITIZE=address,undefined -DSUITE_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest sanitize "$out/sanitize" -LE interop
else
  fail "build (sanitize)"
fi
done_with "$out/sanitize"

# Tests labelled "threads" run again under ThreadSanitizer.
if build tsan "$out/tsan" -DSANITIZE=thread -DSUITE_BENCH=OFF; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan "$out/tsan" -L threads -LE interop
else
  fail "build (tsan)"
fi
done_with "$out/tsan"

if build windows "$out/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"; then
  # shellcheck source=scripts/wine-rig.sh
  . "$root/scripts/wine-rig.sh"
  # The desktop tests' screenshots stay after the build tree is removed.
  export SUITE_SCREENSHOT_DIR="$out/screenshots"
  wine_rig_start "$out/windows"
  # A Wine process now and then fails to start at all under a full parallel load
  # (no output, exit within milliseconds); such a test gets one more run.
  run_ctest windows "$out/windows" -LE interop --repeat until-pass:2
  wine_rig_stop
else
  fail "build (windows)"
fi
done_with "$out/windows"

if build fuzz "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
     -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DSUITE_BENCH=OFF; then
  # First every seed and every input that once found a fault, each run once
  # (deterministic); then each target fuzzes for its time box from a fixed seed,
  # so a run can be repeated.  Crashing inputs land in $out/fuzz/findings/.
  echo "=== fuzzers: seeds and regression inputs, then ${fuzz_seconds}s each (seed $fuzz_seed)"
  mkdir -p "$out/fuzz/findings"
  pids=()
  names=()
  for f in "$out"/fuzz/fuzzers/fuzz_*; do
    [ -x "$f" ] || continue
    n=$(basename "$f")
    t=${n#fuzz_}
    inputs=()
    for d in "$root/tests/fixtures/fuzz/$t" "$root/tests/fixtures/fuzz-regression/$t"; do
      [ -d "$d" ] && while IFS= read -r -d '' file; do inputs+=("$file"); done \
        < <(find "$d" -type f -print0 | sort -z)
    done
    if [ "${#inputs[@]}" -eq 0 ]; then
      echo "fuzzer $n: no seed inputs"
      fail "fuzzer $n: no seed inputs"
    elif "$f" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/fuzz/findings/$t-" "${inputs[@]}" \
         >"$out/fuzz/$n-replay.log" 2>&1; then
      echo "fuzzer $n: ${#inputs[@]} seed and regression inputs run clean"
      passed=$((passed + 1))
    else
      echo "fuzzer $n: a seed or regression input FAILS"; tail -40 "$out/fuzz/$n-replay.log"
      fail "fuzzer $n: a seed or regression input"
    fi
  done
  for f in "$out"/fuzz/fuzzers/fuzz_*; do
    [ -x "$f" ] || continue
    n=$(basename "$f")
    t=${n#fuzz_}
    corpus="$out/fuzz/corpus/$n"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    dirs=()
    for d in "$root/tests/fixtures/fuzz/$t" "$root/tests/fixtures/fuzz-regression/$t"; do
      [ -d "$d" ] && dirs+=("$d")
    done
    "$f" -seed="$fuzz_seed" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/fuzz/findings/$t-" "$corpus" "${dirs[@]}" \
      >"$out/fuzz/$n.log" 2>&1 &
    pids+=($!); names+=("$n")
  done
  for i in "${!pids[@]}"; do
    n=${names[$i]}
    if wait "${pids[$i]}"; then
      runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$out/fuzz/$n.log" | tail -1)
      cov=$(grep -oE 'cov: [0-9]+' "$out/fuzz/$n.log" | tail -1)
      echo "fuzzer $n: no finding (${runs:-?} runs, ${cov:-cov: ?})"
      passed=$((passed + 1))
    else
      echo "fuzzer $n: FINDING"; tail -40 "$out/fuzz/$n.log"
      fail "fuzzer $n: finding"
    fi
  done
else
  fail "build (fuzz)"
fi
done_with "$out/fuzz"

if [ "${#failures[@]}" -gt 0 ]; then
  [ -f "$out/failed-output.txt" ] && cat "$out/failed-output.txt"
  echo "=== failed"
  printf '  %s\n' "${failures[@]}"
fi
echo "summary: $passed passed, $failed failed"
exit $status
