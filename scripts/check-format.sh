#!/usr/bin/env bash
# Checks that the folders kept in the house style (.clang-format at the root)
# are formatted: lists each file that clang-format would change and fails if any.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
folders=(pkcs11 tests/pkcs11)
bad=0
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not in the house style: $file (clang-format -i $file)"
    bad=1
  fi
done < <(git ls-files -z -- "${folders[@]}" | grep -zE '\.(c|cc|cpp|h|hpp)$')
exit $bad
