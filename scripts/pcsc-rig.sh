#!/usr/bin/env bash
# The PC/SC rig: a private pcscd with the virtual reader driver (vpcd) and
# simulated cards, in a network namespace that has only loopback (vpcd listens
# on every address) and a mount namespace whose /run/pcscd is its own, so this
# pcscd never meets another one of the machine.  Runs a command inside and
# cleans up the processes it started, by their pids.
#
#   scripts/pcsc-rig.sh [--cardsim PATH] [--card IMAGE[@SLOT]]... [--keep-log DIR] -- COMMAND [ARGS...]
#
# vpcd gives two readers, "Virtual PCD 00 00" (TCP 35963) and "Virtual PCD 00 01"
# (35964); --card attaches a simulated card to slot 0 (default) or 1 before the
# command starts.  The command sees:
#   PCSC_RIG=1, PCSC_RIG_DIR (logs and scratch), PCSC_RIG_CARDSIM (the card
#   program), PCSC_RIG_PORT0/PCSC_RIG_PORT1 (the card ports), PCSCLITE_CSOCK_NAME.
# Exit code: the command's; 77 when the rig cannot run here (no namespaces,
# pcscd or vpcd missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vpcd_conf=/etc/reader.conf.d/vpcd
base_port=35963

if [ "${1:-}" != "--inside" ]; then
  # Outside: enter fresh network and mount namespaces and run this script again.
  for tool in pcscd unshare ip ss; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "pcsc-rig: $tool is missing (scripts/setup.sh installs it)" >&2
      exit 77
    fi
  done
  if [ ! -r "$vpcd_conf" ]; then
    echo "pcsc-rig: $vpcd_conf is missing (package vsmartcard-vpcd)" >&2
    exit 77
  fi
  if [ "$(id -u)" -eq 0 ]; then
    # The mount point must exist for the private mount over it.
    mkdir -p /run/pcscd
    flags=(-n -m --propagation private)
  else
    flags=(-r -n -m --propagation private)
  fi
  if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "pcsc-rig: cannot create network and mount namespaces here" >&2
    exit 77
  fi
  exec unshare "${flags[@]}" bash "$0" --inside "$@"
fi
shift

cardsim="${PCSC_RIG_CARDSIM:-}"
cards=()
keep_log=
while [ $# -gt 0 ]; do
  case "$1" in
    --cardsim) cardsim="$2"; shift 2 ;;
    --card) cards+=("$2"); shift 2 ;;
    --keep-log) keep_log="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "pcsc-rig: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: pcsc-rig.sh [--cardsim PATH] [--card IMAGE[@SLOT]]... [--keep-log DIR] -- COMMAND [ARGS...]" >&2
  exit 2
fi
if [ -z "$cardsim" ]; then
  for candidate in "$root/build/native/tools/cardsim/cardsim" "$root/build-native/tools/cardsim/cardsim"; do
    [ -x "$candidate" ] && cardsim=$candidate && break
  done
fi

ip link set lo up
if ! mount -t tmpfs -o mode=0755 tmpfs /run/pcscd 2>/dev/null; then
  echo "pcsc-rig: cannot mount a private /run/pcscd" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pcsc-rig.XXXXXX")
mkdir -p "$work/reader.conf.d"
cp "$vpcd_conf" "$work/reader.conf.d/vpcd"

pids=()
cleanup() {
  local pid
  # Cards first (the readers see them go), then pcscd; only our own pids.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$keep_log" ]; then
    mkdir -p "$keep_log" && cp "$work"/*.log "$keep_log"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm
pcscd -f -c "$work/reader.conf.d" >"$work/pcscd.log" 2>&1 &
pids+=($!)
pcscd_pid=$!

# Ready when the socket exists and vpcd listens on both card ports.  The ports
# are never probed by connecting: to vpcd every connection is a card.  The
# waits here allow a minute: programs can be slow to start on a loaded machine.
ready=
for _ in $(seq 1 1200); do
  if [ -S "$PCSCLITE_CSOCK_NAME" ] &&
     ss -ltn "sport = :$base_port" | grep -q LISTEN &&
     ss -ltn "sport = :$((base_port + 1))" | grep -q LISTEN; then
    ready=1
    break
  fi
  kill -0 "$pcscd_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "pcsc-rig: pcscd did not come up:" >&2
  cat "$work/pcscd.log" >&2
  exit 1
fi

for entry in "${cards[@]+"${cards[@]}"}"; do
  image=${entry%@*}
  slot=0
  [ "$image" != "$entry" ] && slot=${entry##*@}
  if [ -z "$cardsim" ] || [ ! -x "$cardsim" ]; then
    echo "pcsc-rig: no cardsim program (give --cardsim PATH)" >&2
    exit 1
  fi
  log="$work/cardsim-$slot.log"
  "$cardsim" --image "$image" --port $((base_port + slot)) >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 1200); do
    grep -q "card attached" "$log" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.05
  done
  # pcscd notices the card at its next poll of the reader.
  if command -v opensc-tool >/dev/null 2>&1; then
    for _ in $(seq 1 1200); do
      opensc-tool -l 2>/dev/null | grep -Eq "^$slot +Yes" && break
      sleep 0.05
    done
  else
    sleep 1
  fi
done

export PCSC_RIG=1 PCSC_RIG_DIR="$work" PCSC_RIG_CARDSIM="$cardsim"
export PCSC_RIG_PORT0=$base_port PCSC_RIG_PORT1=$((base_port + 1))
set +e
"$@"
rc=$?
set -e
exit $rc
