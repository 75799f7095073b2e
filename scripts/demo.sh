#!/usr/bin/env bash
# The main job: installs what is missing, builds the native target and runs the
# suite's demonstration.  It grows with the suite: the card server serving a
# simulated card and a PKCS#11 client signing through it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
out="${SUITE_BUILD_DIR:-$root/build}/native"
cmake -S "$root" -B "$out" -G Ninja >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
for step in "$root"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "=== $(basename "$step" .sh)"
  bash "$step" "$out"
done
