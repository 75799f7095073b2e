#!/usr/bin/env bash
# The window layer's sample dialog under Wine, driven as a user would: the members
# loaded into the controls, a name typed, a greeting chosen, Shout checked, Greet
# clicked and the greeting, the list box and the list view read back; an empty name
# refused with a message box; OK stores the controls into the members, which the
# sample writes to its result file.  Screenshots go to SUITE_SCREENSHOT_DIR.
#
#   ui_sample_test.sh <ui_sample.exe> <dialog_driver.exe> <work dir> [modeless]
# With "modeless" the same dialog runs modeless in the sample's own message loop.
set -uo pipefail
sample="$1" DRIVER="$2" work="$3" mode="${4:-modal}"
. "$(dirname "$0")/window_test.sh"

result="$work/ui_sample_$mode.result"
shots="ui_sample"
[ "$mode" = modal ] || shots="ui_sample_$mode"
rm -f "$result"
window_test_start "Window Layer Sample" "$sample" "Z:$result" "$mode"
drive() {
  driver find "Window Layer Sample" "$@" 2>&1
}

# Loading: the member "Nobody", the combo's items with the first selected, Shout clear.
expect "members loaded into the controls" "$(drive get 1001 items 1002 selected 1002 check 1003)" "Nobody
Hello
Good day
Welcome
0
0"
expect "greeting after typing and Greet" "$(drive set 1001 World click 1004 get 1005)" "Hello, World!"
# Choosing a greeting clears the result (CBN_SELCHANGE in the message map).
expect "greeting changed, Shout checked, non-ASCII name" \
  "$(drive set 1001 'Zoë' select 1002 2 get 1005 click 1003 click 1004 get 1005 check 1003)" "
WELCOME, ZOË!
1"
expect "list box and list view" "$(drive items 1006 items 1007)" "Hello, World!
WELCOME, ZOË!
World	Hello, World!
Zoë	WELCOME, ZOË!"
echo "screenshot: $(wine_screenshot "$shots.png" "$WINDOW_DESKTOP")"

# An empty name is refused with a message box; the dialog stays.
expect "empty name refused" "$(drive set 1001 '' click 1004 && driver findclass '#32770' Error get 65535 2>&1)" \
  "Enter a name first."
wine_screenshot "${shots}_refused.png" "$WINDOW_DESKTOP" >/dev/null
expect "message box closed" "$(driver findclass '#32770' Error click 1 gone 2>&1)" ""

# OK stores the controls into the members.
expect "dialog closed with OK" "$(drive set 1001 'Zoë' click 1 gone)" ""
window_test_ended
# The sample writes in the ANSI code page (1252): ë is the byte 0xEB.
expect "members stored by OK" "$(iconv -f CP1252 -t UTF-8 "$result" 2>&1)" "dialog=IDOK
name=Zoë
greeting=2
shout=1
result=WELCOME, ZOË!
count=2"
window_test_finish
