#!/usr/bin/env bash
# Runs the Java bridge's driver program (Pkcs11Driver) against one PKCS#11 library:
#   run_driver.sh <java> <class path> <bridge folder> softhsm <libsofthsm2.so>
#   run_driver.sh <java> <class path> <bridge folder> crypto-slot
#   run_driver.sh <java> <class path> <bridge folder> p12-slot <token file>
#   run_driver.sh <java> <class path> <bridge folder> no-library
#   run_driver.sh <java> <class path> <bridge folder> recorded <fake_pkcs11.so> <fake_pkcs11_nounblock.so>
# softhsm: a scratch SoftHSM2 token (its configuration and token folder in a
# temporary directory) bound with loadLibrary.  crypto-slot and p12-slot: the
# default binding, libharnic.so beside libfennix.so, on slot 1000 and on a
# PKCS #12 file configured as slot 5.  no-library: the bridge alone in a
# folder, so that no default library is found.  recorded: the fake recording
# module, whose call log shows what the bridge passed.  The JVM checks the natives'
# use of JNI (-Xcheck:jni); a JNI warning fails the run.
set -euo pipefail
java=$1 classpath=$2 bridge=$3 mode=$4
shift 4

work=$(mktemp -d "${TMPDIR:-/tmp}/java-bridge.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The library's configuration: only what this run sets up, and no card server.
export VELQUISTONDRELCONFIG=$work/velquist.ini
unset RERAZUZUDOV PEXLOSLOTS
mkdir -m 700 "$work/run"
export TOLVEX_RUN_DIR=$work/run
: >"$VELQUISTONDRELCONFIG"

args=()
case $mode in
softhsm)
  library=$1
  if [ ! -e "$library" ] || ! command -v softhsm2-util >/dev/null; then
    echo "SoftHSM2 is not installed"
    exit 77
  fi
  mkdir -p "$work/tokens"
  export SOFTHSM2_CONF=$work/softhsm2.conf
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label "java bridge" --so-pin 87654321 --pin 123456 >/dev/null
  args=(--library "$library" --label "java bridge" --pin 123456 --key generate --session rw)
  ;;
crypto-slot)
  args=(--slot 1000 --key generate --session ro)
  ;;
p12-slot)
  cp "$1" "$work/alice.p12"
  printf '[Slot5]\nSetting=%s\nDescription=Alice Smith\n' "$work/alice.p12" >"$VELQUISTONDRELCONFIG"
  args=(--slot 5 --pin 1234 --key find --session rw)
  ;;
recorded)
  export FAKE_P11_LOG=$work/calls.jsonl
  unset FAKE_P11_SCRIPT FAKE_P11_FAIL_INIT
  args=(--recorded "$1" --recorded-without-unblock "$2")
  ;;
no-library)
  mkdir "$work/lib"
  cp "$bridge/libfennix.so" "$work/lib/"
  bridge=$work/lib
  args=(--no-library)
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac

# A sanitized bridge: the runtimes go into the JVM, which takes SIGSEGV for
# its own null checks and keeps memory to the end, so neither is a finding.
preload=()
if [ -n "${SUITE_SANITIZER_PRELOAD:-}" ]; then
  preload=(env "LD_PRELOAD=$SUITE_SANITIZER_PRELOAD"
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi
status=0
"${preload[@]}" "$java" -Xcheck:jni -Djava.library.path="$bridge" -cp "$classpath" Pkcs11Driver "${args[@]}" \
  >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"
if grep -q -E "(WARNING|FATAL ERROR) in native method" "$work/out.txt"; then
  echo "the JVM reported a misuse of JNI"
  exit 1
fi
if [ "$mode" = recorded ] && [ $status -eq 0 ]; then
  # What reached the module: C_Initialize with CKF_OS_LOCKING_OK and no mutex
  # functions; CKO_PRIVATE_KEY as an 8-byte CK_ULONG, CK_TRUE from 0x101, the
  # label's bytes and a null value for a missing element; C_UnblockPIN of the
  # module that has it.
  for line in '"fn":"C_Initialize","flags":2,"mutexes":false' \
    '"template":[{"type":0,"value":"0300000000000000"},{"type":264,"value":"01"},{"type":3,"value":"6a617661"},{"type":258,"value":null}]' \
    '"fn":"C_UnblockPIN"'; do
    if ! grep -q -F -- "$line" "$FAKE_P11_LOG"; then
      echo "FAIL the call log has no $line"
      status=1
    fi
  done
  if [ "$(grep -c -F '"fn":"C_UnblockPIN"' "$FAKE_P11_LOG")" != 1 ]; then
    echo "FAIL C_UnblockPIN was called more than once"
    status=1
  fi
  [ $status -eq 0 ] || cat "$FAKE_P11_LOG"
fi
exit $status
