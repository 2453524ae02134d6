#!/bin/sh
# The technician's page in a real browser: made from a small trace, shown
# by headless Chromium with no network and a profile of its own, its
# screenshot checked for the lanes' bars and the marks of both sides, and
# the page's text as the browser read it for every row of the report.
#   browser-test.sh TIMELINE_PAGE TRACE WORKDIR
set -eu
tool=$1 trace=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "no chromium: scripts/setup installs it" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/profile"
"$tool" "$trace" "$work/page.html" >"$work/rows.tsv"

run_browser() {
  sandbox=
  [ "$(id -u)" = 0 ] && sandbox=--no-sandbox
  # Its own profile and no network: the page must need nothing from outside.
  timeout 120 "$browser" --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/profile" $sandbox \
    --proxy-server=127.0.0.1:9 --window-size=1280,1024 --hide-scrollbars "$@" \
    "file://$work/page.html" 2>>"$work/browser.log"
}
run_browser --screenshot="$work/shot.png" >/dev/null
run_browser --dump-dom >"$work/dom.html"
[ -s "$work/shot.png" ] || { echo "no screenshot" >&2; cat "$work/browser.log" >&2; exit 1; }
echo "screenshot: $work/shot.png"
status=0

# The rows as the report has them: every row's verdict, check and reason as
# the browser read the page.
rows=0
while IFS="$(printf '\t')" read -r verdict check reason; do
  rows=$((rows + 1))
  if ! grep -qF "<td class=\"verdict\">$verdict</td><td class=\"check\">$check</td><td>$reason" \
    "$work/dom.html"; then
    echo "the page shows no row '$verdict $check: $reason'" >&2
    status=1
  fi
done <"$work/rows.tsv"
[ "$rows" -eq 12 ] || { echo "$rows rows, not the report's 12" >&2; status=1; }
# The fixture's trace reuses a string (the driver's FAIL) and its POS
# program's callback faulted (the POS program's FAIL).
for verdict in 'FAIL</td><td class="check">strings' 'FAIL</td><td class="check">host-callback'; do
  grep -q "$verdict" "$work/dom.html" || { echo "no row $verdict" >&2; status=1; }
done
# What a hover shows: the marks and bars carry their details as titles.
for title in "<title>the driver: fault in PelvarGetOverallStatus: 0xc0000005 access violation" \
  "<title>the POS program: the POS program's callback faulted" \
  "<title>PelvarFinishPayment, call 4, thread 100, 09:00:00.200 UTC, amount 100.0000: 700 000 us"; do
  grep -qF "$title" "$work/dom.html" || { echo "no hover text '$title'" >&2; status=1; }
done

# Colours: the driver's marks, the POS program's, and the bars of three exports.
python3 "$here/count-colours.py" "$work/shot.png" '#e31a1c' '#0d3bd9' '#6baed6' '#e7ba52' \
  '#d6616b' >"$work/colours.txt"
cat "$work/colours.txt"
check_colour() { # colour, what, least shapes (the legend's swatch is one)
  n=$(awk -v c="$1" '$1 == c { print $3 }' "$work/colours.txt")
  if [ "${n:-0}" -lt "$3" ]; then
    echo "$2 ($1): $n shapes, fewer than $3" >&2
    status=1
  fi
}
# The fault and the reused string (the callbacks' line hides none of them).
check_colour '#e31a1c' "the driver's marks and their swatch" 3
check_colour '#0d3bd9' "the POS program's mark and its swatch" 2
check_colour '#6baed6' "PelvarFinishPayment's bar and its swatch" 2
check_colour '#e7ba52' "PelvarGetOverallStatus's bars and their swatch" 4
check_colour '#d6616b' "PelvarGetMoneyStatus's bar and its swatch" 2
# The payment's bar lies in the first lane, the money report's in the
# second: lanes one above the other.
first=$(awk '$1 == "#6baed6" { split($4, r, "-"); print r[1] }' "$work/colours.txt")
second=$(awk '$1 == "#d6616b" { split($4, r, "-"); print r[1] }' "$work/colours.txt")
if [ -n "$first" ] && [ -n "$second" ] && [ "$second" -le "$first" ]; then
  echo "the second thread's lane is not below the first's ($second <= $first)" >&2
  status=1
fi
exit $status
