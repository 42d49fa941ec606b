#!/usr/bin/env bash
# The ladder page of a demo run as a browser renders it: headless Chromium runs the page's
# script, and the test reads the DOM it left (arrows, lanes, labels, the body an arrow chosen by
# address or by a click shows, masked). A screenshot is kept beside the test's build folder for people to look at.
#   ladder_browser.sh REPOSITORY BUILD_DIR OUTPUT_DIR
set -euo pipefail
repo=$1 build=$2 out=$3

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "ladder_browser.sh: Skipped"
  echo "chromium is not installed (scripts/bootstrap installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

WEM_BUILD_DIR=$build "$repo/scripts/demo" --no-build --ladder "$work/ladder.html" >"$work/demo.log" 2>&1 \
  || { cat "$work/demo.log" >&2; fail "the demo did not run"; }

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --user-data-dir="$work/profile" --window-size=1400,1800)
# Chromium refuses to run as root inside its sandbox; anyone else keeps it.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
render() {   # render FRAGMENT: the DOM after the page's script ran, with #FRAGMENT in the address
  timeout 90 "$browser" "${flags[@]}" --dump-dom "file://$work/ladder.html#$1" 2>"$work/browser.err" \
    || { cat "$work/browser.err" >&2; fail "chromium did not render the page"; }
}
index_of() {   # the arrow index of the first label equal to $1, from the page as written
  { grep -o "data-index=\"[0-9]*\" [^>]*data-title=\"[^\"]*: $1\"" "$work/ladder.html" || true; } \
    | head -n 1 | sed 's/data-index="\([0-9]*\)".*/\1/'
}
count() { { grep -o "$1" "$2" || true; } | wc -l; }

create=$(index_of 'cmd 0x120001 (create)')
settings=$(index_of 'host 0x60001 (settings) → 0')
[ -n "$create" ] && [ -n "$settings" ] || fail "no create or settings arrow in the page"

render "arrow-$create" >"$work/dom.html"
dom=$work/dom.html
for lane in host service server; do
  grep -q "id=\"lane-$lane\"[^>]*>$lane<" "$dom" || fail "lane $lane is not drawn"
done
arrows=$(count '<g class="arrow' "$dom")
[ "$arrows" -ge 60 ] || fail "only $arrows arrows rendered"
for label in 'cmd 0x120001 (create)' 'INFO · cmd 1023' '200 · cmd 1021' 'event 0x120002 (created) · result 0' \
             'INFO · cmd 2030 res 0' 'event 0x120015 (terminated) · result 0'; do
  grep -q ">$label</text>" "$dom" || fail "no arrow labelled \"$label\""
done
infos=$(count 'data-title="[^"]*service → server: INFO' "$dom")
answers=$(count 'data-title="[^"]*server → service: 200' "$dom")
[ "$infos" -gt 0 ] && [ "$infos" -eq "$answers" ] || fail "$infos INFO requests but $answers answers drawn"
# The selected arrow's body is in the panel: the script ran and the click handler filled it.
grep -q "class=\"arrow host selected\" id=\"arrow-$create\"" "$dom" || fail "the create arrow is not selected"
tr '\n' ' ' <"$dom" | grep -q '<pre id="detail">&lt;wem&gt; *&lt;subject&gt;Weekly sync&lt;/subject&gt;' \
  || fail "the panel does not show the create body"

# A click as a person makes it: on the point in the middle of the settings arrow, at whatever the
# browser finds there, bubbling up to the page's own listener. The clicking script goes into a
# copy of the page; the page as written has none of it.
sed 's|</body>|<script>\
(function () {\
  var r = document.querySelector("#arrow-'"$settings"' line.hit").getBoundingClientRect();\
  var x = r.left + r.width / 2, y = r.top + r.height / 2;\
  var target = document.elementFromPoint(x, y);\
  var arrow = target \&\& target.closest("g.arrow");\
  document.body.setAttribute("data-clicked", arrow ? arrow.id : "nothing");\
  if (target) target.dispatchEvent(new MouseEvent("click", {bubbles: true, clientX: x, clientY: y}));\
  var wide = [];\
  document.querySelectorAll("g.arrow").forEach(function (g) {\
    var hit = g.querySelector("line.hit"), label = g.querySelector("text.label");\
    var span = Math.abs(hit.x2.baseVal.value - hit.x1.baseVal.value);\
    if (label.getBBox().width > span) wide.push(label.textContent);\
  });\
  document.body.setAttribute("data-wide-labels", wide.length ? wide.join(" / ") : "none");\
})();\
</script></body>|' "$work/ladder.html" >"$work/click.html"
grep -q 'data-clicked' "$work/click.html" || fail "no clicking script in the copy of the page"
timeout 90 "$browser" "${flags[@]}" --dump-dom "file://$work/click.html" >"$work/clicked.html" 2>"$work/browser.err" \
  || { cat "$work/browser.err" >&2; fail "chromium did not render the clicked page"; }
clicked=$work/clicked.html
grep -q "data-clicked=\"arrow-$settings\"" "$clicked" || fail "the middle of the settings arrow is not the arrow"
# Every label within its arrow, the long "event 0x120008 (right changed) · result 0" too.
grep -q ">event 0x120008 (right changed) · result 0</text>" "$clicked" || fail "no right-changed arrow in the demo"
grep -q 'data-wide-labels="none"' "$clicked" ||
  fail "labels wider than their arrow: $(sed -n 's/.*data-wide-labels="\([^"]*\)".*/\1/p' "$clicked")"
[ "$(count 'class="arrow [a-z]* selected"' "$clicked")" -eq 1 ] \
  && grep -q "class=\"arrow host selected\" id=\"arrow-$settings\"" "$clicked" \
  || fail "the click did not select the settings arrow alone"
grep -q '<h3 id="detail-title">[^<]*host → service: host 0x60001 (settings)' "$clicked" \
  || fail "the panel's title is not the clicked arrow's"
panel=$(tr '\n' ' ' <"$clicked" | sed -n 's|.*<pre id="detail">\([^<]*\)</pre>.*|\1|p')
case "$panel" in
  *'&lt;uc-password&gt;***&lt;/uc-password&gt;'*) ;;
  *) fail "the panel does not show the settings body masked: $panel" ;;
esac
case "$panel" in *secret*) fail "the account password is in the panel: $panel" ;; esac
! grep -q 'secret' "$work/ladder.html" || fail "the account password is in the page"

timeout 90 "$browser" "${flags[@]}" --screenshot="$out/ladder.png" "file://$work/ladder.html" 2>"$work/browser.err" \
  || { cat "$work/browser.err" >&2; fail "no screenshot"; }
[ "$(head -c 4 "$out/ladder.png" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "the screenshot is not a PNG"
cp "$work/ladder.html" "$out/ladder.html"
echo "ladder page rendered: $arrows arrows, $infos INFO requests each answered; screenshot $out/ladder.png"
