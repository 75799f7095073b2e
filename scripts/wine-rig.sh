#!/usr/bin/env bash
# The Wine rig: a private WINEPREFIX under the build tree, Xvfb as DISPLAY, the
# crash debugger switched off (so a crashing test fails), one wineserver for the run.
# Source it, then call wine_rig_start <build dir> and wine_rig_stop.

WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

wine_rig_start() {
  local build="$1"
  export WINEPREFIX="$build/wineprefix"
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"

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

  "$WINESERVER" -p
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
