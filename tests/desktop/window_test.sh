# Shared steps of the desktop tests with windows (bash, sourced).  The test sets
# DRIVER to dialog_driver.exe, then:
#   window_test_start <title> <program> [args...]   the program on a desktop of its own
#   driver [args...]                                the dialog driver on that desktop
#   expect <what> <got> <wanted>                    one check, counted
#   window_test_ended                               checks that the program has ended
#   window_test_finish                              the count; the exit code
# A program still running at the end (a failed test) is ended through the
# window titled <title>.  Runs under the Wine rig (scripts/wine-rig.sh).
# shellcheck source=scripts/wine-rig.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-rig.sh"

window_failures=0

driver() {
  "$WINE" "$DRIVER" -d "$WINDOW_DESKTOP" "$@"
}

expect() {
  if [ "$2" != "$3" ]; then
    echo "FAIL $1:"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/  /'
    window_failures=$((window_failures + 1))
  else
    echo "ok   $1"
  fi
}

window_test_cleanup() {
  if kill -0 "${WINE_DESKTOP_PID:-0}" 2>/dev/null; then
    driver -t 2 find "$WINDOW_TITLE" kill >/dev/null 2>&1 || true
    wine_desktop_wait 10 || true
  fi
}

window_test_start() {
  WINDOW_TITLE="$1"; shift
  WINDOW_DESKTOP="test-$$"
  trap window_test_cleanup EXIT
  wine_desktop_start "$WINDOW_DESKTOP" "$@"
}

window_test_ended() {
  wine_desktop_wait 20 || expect "the program ended" "running" "ended"
}

window_test_finish() {
  echo "$window_failures failed"
  [ "$window_failures" -eq 0 ]
}
