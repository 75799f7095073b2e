#!/usr/bin/env bash
# The Wine rig: a private WINEPREFIX under the build tree, Xvfb as DISPLAY, the
# crash debugger switched off (so a crashing test fails), one wineserver for the run.
# Source it, then call wine_rig_start <build dir> and wine_rig_stop.
# WINE_RIG_DISPLAY=:0 (a real X display) shows the windows there instead of Xvfb.
# Programs with windows (the desktop tests source this file for these helpers):
# wine_desktop_start, wine_desktop_wait, wine_desktop_pause and wine_screenshot below.

WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

wine_rig_start() {
  local build="$1"
  export WINEPREFIX="$build/wineprefix"
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # Wine takes its code pages from the Unix locale; one UTF-8 locale for every run
  # keeps what a test types and reads (non-ASCII names) the same on every machine.
  export LC_ALL=C.UTF-8
  mkdir -p "$WINEPREFIX"

  # Screenshots of the desktop tests (kept as the run's artifacts).
  export SUITE_SCREENSHOT_DIR="${SUITE_SCREENSHOT_DIR:-$build/screenshots}"
  mkdir -p "$SUITE_SCREENSHOT_DIR"

  if [ -n "${WINE_RIG_DISPLAY:-}" ]; then
    export DISPLAY="$WINE_RIG_DISPLAY"
  else
    # Xvfb on the first free display.
    local d
    for d in $(seq 90 140); do
      if [ ! -e "/tmp/.X11-unix/X$d" ] && [ ! -e "/tmp/.X$d-lock" ]; then
        break
      fi
    done
    Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >"$build/xvfb.log" 2>&1 &
    WINE_RIG_XVFB_PID=$!
    export DISPLAY=":$d"
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$d" ] && break
      sleep 0.1
    done
  fi

  # The server's own output (it can print a dump of all its objects) goes to a log
  # of its own, not into the test run's.
  "$WINESERVER" -p >"$build/wineserver.log" 2>&1
  "$WINE" wineboot --init >"$build/wineboot.log" 2>&1 || true
  # No crash dialog and no debugger: a crash ends the test program with a failure code.
  "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d 'C:\\no-such-debugger.exe' /f >/dev/null 2>&1 || true
  "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || true
  "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
}

wine_rig_stop() {
  WINEPREFIX="${WINEPREFIX:-}" "$WINESERVER" -k 2>/dev/null || true
  if [ -n "${WINE_RIG_XVFB_PID:-}" ]; then
    kill "$WINE_RIG_XVFB_PID" 2>/dev/null || true
    wait "$WINE_RIG_XVFB_PID" 2>/dev/null || true
    WINE_RIG_XVFB_PID=
  fi
}

# wine_desktop_start <name> <program> [args...]: runs a program with windows in the
# background on its own Wine desktop of 1024x768 (`wine explorer /desktop=<name>,...`);
# WINE_DESKTOP_PID is the launcher, which ends when the program does.  The dialog
# driver finds the program's windows with `-d <name>`.
wine_desktop_start() {
  local name="$1"; shift
  "$WINE" explorer "/desktop=$name,1024x768" "$@" >/dev/null 2>&1 &
  WINE_DESKTOP_PID=$!
}

# wine_desktop_wait [seconds]: waits for the program of wine_desktop_start to end
# (default 30 s); fails when it is still running then.
wine_desktop_wait() {
  local limit=$(( ${1:-30} * 10 ))
  while [ "$limit" -gt 0 ]; do
    if ! kill -0 "$WINE_DESKTOP_PID" 2>/dev/null; then
      wait "$WINE_DESKTOP_PID" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
    limit=$((limit - 1))
  done
  return 1
}

# wine_desktop_pause: with SUITE_DESKTOP_PAUSE=<seconds>, waits that long so that a
# watcher sees the window (for a run on a real display).
wine_desktop_pause() {
  if [ -n "${SUITE_DESKTOP_PAUSE:-}" ]; then
    sleep "$SUITE_DESKTOP_PAUSE"
  fi
}

# wine_screenshot <file name> [desktop name]: saves the screen, or only that Wine
# desktop's window, as SUITE_SCREENSHOT_DIR/<file name> (PNG) and prints its path;
# then wine_desktop_pause.
wine_screenshot() {
  local dir="${SUITE_SCREENSHOT_DIR:-${WINEPREFIX%/*}/screenshots}"
  local file="$dir/$1"
  mkdir -p "$dir"
  if [ -z "${2:-}" ] || ! import -window "$2 - Wine desktop" "$file" 2>/dev/null; then
    import -window root "$file"
  fi
  echo "$file"
  wine_desktop_pause
}
