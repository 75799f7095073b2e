#!/usr/bin/env bash
# The window layer's tab pages inside a dialog of its own under Wine: the first
# page shown and the other hidden, a tree with icons read back, a timer adding to
# it after Refresh, a tab click switching the pages, the system's open dialog
# filling an edit, and Close storing the page's member.  Screenshots go to
# SUITE_SCREENSHOT_DIR.
#
#   ui_tabs_test.sh <ui_sample.exe> <dialog_driver.exe> <work dir>
set -uo pipefail
sample="$1" DRIVER="$2" work="$3"
. "$(dirname "$0")/window_test.sh"

result="$work/ui_tabs.result"
token="$work/ui_tabs token.p12"
rm -f "$result"
touch "$token"
token_win="Z:${token//\//\\}"
window_test_start "Sample Tabs" "$sample" "Z:$result" tabs
drive() {
  driver find "Sample Tabs" "$@" 2>&1
}

tree="Virtual PCD 00 00
	Certificate 1
	Certificate 2
Software Token
	Certificate 3"
expect "first page shown with its tree" "$(drive selected 1201 visible 1211 visible 1221 items 1211 get 1213)" "0
1
0
$tree
3 certificates"
expect "Refresh adds from a timer" "$(drive click 1212 waitget 1213 '4 certificates' items 1211)" "$tree
	Certificate 4"
echo "screenshot: $(wine_screenshot ui_tabs.png "$WINDOW_DESKTOP")"

expect "a tab click shows the other page" "$(drive tab 1201 1 selected 1201 visible 1221 visible 1211)" "1
1
0"
expect "the open dialog fills the edit" \
  "$(drive click 1222 && driver find Open set 1148 "$token_win" click 1 gone 2>&1 && drive get 1221)" "$token_win"
expect "Close" "$(drive click 1 gone)" ""
window_test_ended
expect "page member stored by Close" "$(cat "$result" 2>&1)" "tabs=IDOK
page=1
file=$token_win"
window_test_finish
