#!/usr/bin/env bash
# The window layer's property sheet under Wine: two pages loaded from their
# members, a change enabling Apply (EN_CHANGE in a page's message map), radio
# buttons and a bitmap button, a page switch that stores the page's members, a
# number out of range keeping its page with a message box, Apply and OK calling
# every page's OnApply.  Screenshots go to SUITE_SCREENSHOT_DIR.
#
#   ui_sheet_test.sh <ui_sample.exe> <dialog_driver.exe> <work dir>
set -uo pipefail
sample="$1" DRIVER="$2" work="$3"
. "$(dirname "$0")/window_test.sh"

result="$work/ui_sheet.result"
rm -f "$result"
window_test_start "Sample Settings" "$sample" "Z:$result" sheet
drive() {
  driver find "Sample Settings" "$@" 2>&1
}

expect "General page loaded, Apply disabled" "$(drive get 1101 check 1102 check 1103 check 1104 enabled 12321)" \
  "Reader
1
1
0
0"
expect "a change enables Apply" "$(drive set 1101 'Reader A' click 1104 enabled 12321 check 1103 check 1104)" "1
0
1"
expect "Details page: loaded, bitmap button raises the count" \
  "$(drive tab 12320 1 selected 12320 get 1111 items 1112 click 1114 get 1111)" "1
3
Virtual PCD 00 00
Virtual PCD 00 01
4"
echo "screenshot: $(wine_screenshot ui_sheet.png "$WINDOW_DESKTOP")"

# Leaving the page with a count that is not a number from 1 to 10 shows the
# message and keeps the page.
for count in 42 0 7x '' ' ' 99999999999; do
  expect "count \"$count\" refused" \
    "$(drive set 1111 "$count" tab 12320 0 && driver findclass '#32770' Error get 65535 2>&1)" \
    "Enter a count from 1 to 10."
  [ "$count" = 42 ] && wine_screenshot ui_sheet_refused.png "$WINDOW_DESKTOP" >/dev/null
  expect "message box closed, page kept" \
    "$(driver findclass '#32770' Error click 1 gone 2>&1 && drive selected 12320 visible 1111 visible 1101)" "1
1
0"
done

# Apply stores both pages (applied 2) and disables Apply; OK stores them again.
expect "Apply" "$(drive set 1111 7 click 12321 enabled 12321)" "0"
expect "back on General, the members shown again" "$(drive tab 12320 0 visible 1101 get 1101 check 1104)" "1
Reader A
1"
expect "OK closes the sheet" "$(drive click 1 gone)" ""
window_test_ended
expect "settings stored by Apply and OK" "$(cat "$result" 2>&1)" "sheet=IDOK
label=Reader A
enabled=1
size=1
count=7
applied=4"
window_test_finish
