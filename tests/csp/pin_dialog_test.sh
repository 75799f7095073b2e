#!/usr/bin/env bash
# The provider's PIN dialog and token selection under Wine, driven as a user would:
# a program signs through advapi32 and the provider asks for the PIN (an empty and a
# wrong PIN are refused with the token's message, the right one reaches C_Login as
# the fake module logs it); a program names a container no token has and the user
# picks the token from the list.  Screenshots go to SUITE_SCREENSHOT_DIR.
#
#   pin_dialog_test.sh <csp_pin_client.exe> <dialog_driver.exe> <work dir>
set -uo pipefail
client="$1" DRIVER="$2" work="$3/pin_dialog"
. "$(dirname "$0")/../desktop/window_test.sh"
mkdir -p "$work"
winwork="Z:$(echo "$work" | tr / '\\')"

rm -f "$work/pin.log" "$work/pin.result"
window_test_start "Sign - Velquist Ondrel" "$client" sign "$winwork"
drive() {
  driver find "Sign - Velquist Ondrel" "$@" 2>&1
}
expect "prompt names the token, no owner" "$(drive owner get 204 get 1 get 2)" "
&Enter PIN for Fake Card:
&OK
&Cancel"
echo "screenshot: $(wine_screenshot csp_pin_dialog.png "$WINDOW_DESKTOP")"
expect "empty PIN refused without the token" \
  "$(drive click 1 && driver findclass '#32770' Error get 65535 2>&1)" "Incorrect PIN given."
expect "message closed" "$(driver findclass '#32770' Error click 1 gone 2>&1)" ""
expect "wrong PIN refused by the token" \
  "$(drive set 205 9999 click 1 && driver findclass '#32770' Error get 65535 2>&1)" "Incorrect PIN given."
expect "message closed, edit emptied" "$(driver findclass '#32770' Error click 1 gone 2>&1 && drive get 205)" ""
expect "right PIN closes the dialog" "$(drive set 205 1234 click 1 gone)" ""
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "signature made" "$(cat "$work/pin.result")" "sign=ok
error=00000000
length=128"
# The empty PIN never reached the token; the typed ones did, as UTF-8.
expect "logins" "$(grep -o '"fn":"C_Login"[^}]*' "$work/pin.log" | sed 's/.*"pin":"\([0-9a-f]*\)".*"rv":\([0-9]*\).*/\1 \2/')" \
  "39393939 160
31323334 0"
window_test_finish || exit 1

# Cancel: the signature fails with ERROR_CANCELLED (1223).
rm -f "$work/pin.result"
window_failures=0
window_test_start "Sign - Velquist Ondrel" "$client" sign "$winwork"
expect "cancelled" "$(drive click 2 gone)" ""
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "signature refused" "$(cat "$work/pin.result")" "sign=failed
error=000004c7
length=0"
window_test_finish || exit 1

# Over a window of the suite (given by PP_CLIENT_HWND, the dialog's owner) the caption
# is the operation alone.
rm -f "$work/pin.result"
window_failures=0
window_test_start "Sign" "$client" suite "$winwork"
expect "caption and owner over the suite's window" \
  "$(driver find "Sign" title owner set 205 1234 click 1 gone 2>&1)" "Sign
Administration - Velquist Ondrel"
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "signature made" "$(head -1 "$work/pin.result")" "sign=ok"
window_test_finish || exit 1

# PIN pad: the dialog waits for the reader; Cancel cannot break the login off.
rm -f "$work/pin.result" "$work/pin.log"
window_failures=0
window_test_start "Sign - Velquist Ondrel" "$client" pinpad "$winwork"
expect "PIN-pad prompt" "$(drive get 204 get 2)" \
  "Enter PIN for Fake Card, using the protected authentication path on Fake Reader.
&Cancel"
echo "screenshot: $(wine_screenshot csp_pin_pad.png "$WINDOW_DESKTOP")"
expect "cancel refused" "$(drive click 2 && driver -t 2 findclass '#32770' Error get 65535 2>&1)" \
  "Unable to abort operation, abort on Fake Reader instead."
# The login at the reader (three seconds) ends the dialog once the message is closed.
sleep 3
expect "message closed" "$(driver findclass '#32770' Error click 1 gone 2>&1)" ""
expect "the login at the reader ends the dialog" "$(driver -t 5 find "Sign - Velquist Ondrel" 2>&1)" \
  'dialog_driver: no window titled "Sign - Velquist Ondrel"' 
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "signature made" "$(head -1 "$work/pin.result")" "sign=ok"
expect "login without a PIN" "$(grep -o '"fn":"C_Login"[^}]*' "$work/pin.log" | grep -o '"pin":[a-z0-9"]*')" '"pin":null'
window_test_finish || exit 1

rm -f "$work/pin.result"
window_failures=0
window_test_start "Select Token - Velquist Ondrel" "$client" select "$winwork"
expect "tokens listed once per card" "$(driver find "Select Token - Velquist Ondrel" items 206 2>&1)" \
  "Fake Card --- Fake Reader
Other Card --- Second Reader"
echo "screenshot: $(wine_screenshot csp_select_token.png "$WINDOW_DESKTOP")"
expect "first token chosen" "$(driver find "Select Token - Velquist Ondrel" select 206 0 click 1 gone 2>&1)" ""
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "context on the chosen token" "$(cat "$work/pin.result")" "acquire=ok
error=00000000
userkey=found"
window_test_finish || exit 1

# Cancelling the selection: NTE_KEYSET_NOT_DEF.
rm -f "$work/pin.result"
window_failures=0
window_test_start "Select Token - Velquist Ondrel" "$client" select "$winwork"
expect "selection cancelled" "$(driver find "Select Token - Velquist Ondrel" click 2 gone 2>&1)" ""
wine_desktop_wait 20 || expect "the client ended" "running" "ended"
expect "no context" "$(cat "$work/pin.result")" "acquire=failed
error=80090019
userkey=none"
window_test_finish || exit 1

# One token: the selection closes itself and takes it; none: the acquire fails.
for c in "selectone acquire=ok
error=00000000
userkey=found" "selectnone acquire=failed
error=80090019
userkey=none"; do
  mode="${c%% *}"
  rm -f "$work/pin.result"
  window_failures=0
  window_test_start "Select Token - Velquist Ondrel" "$client" "$mode" "$winwork"
  wine_desktop_wait 90 || expect "$mode: the client ended without a dialog" "running" "ended"
  expect "$mode" "$(cat "$work/pin.result")" "${c#* }"
  window_test_finish || exit 1
done
