#!/usr/bin/env bash
# The desktop host end to end, offscreen: the example atlas, the command registered in a private
# registry, the dialogs worked through their widgets, a selection by location, the pictures.
set -u
desktop="$1" cli="$2" atlas="$3"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export QT_QPA_PLATFORM=offscreen
fail=0
check() {  # check NAME EXPECTED-EXIT COMMAND...
  local name=$1 want=$2
  shift 2
  "$@" > "$dir/out" 2> "$dir/err"
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, wanted $want"; cat "$dir/out" "$dir/err"; fail=1
  fi
}
has() {  # has NAME FILE PATTERN
  grep -qE -- "$3" "$2" || { echo "FAIL $1: nothing like '$3' in:"; cat "$2"; fail=1; }
}

"$atlas" "$dir/atlas" > /dev/null || { echo "FAIL: the example atlas was not written"; exit 1; }
doc="$dir/atlas/example.tvmap.json"
reg="$dir/registry.reg"

check "not registered" 1 "$desktop" --registry "$reg" --screenshot "$dir/shots" "$doc"
has "not registered" "$dir/err" "not registered in .*registry.reg"

"$cli" register --registry "$reg" > /dev/null || { echo "FAIL: register"; exit 1; }
check "missing document" 1 "$desktop" --registry "$reg" --screenshot "$dir/shots" "$dir/nothing.json"
has "missing document" "$dir/err" "Could not open .*nothing.json"

check screenshots 0 "$desktop" --registry "$reg" --screenshot "$dir/shots" "$doc"
for png in biology-search field-display main-window; do
  [ -s "$dir/shots/$png.png" ] || { echo "FAIL: no $png.png"; fail=1; }
done
has screenshots "$dir/out" "^selected Birds: [1-9]"
has screenshots "$dir/out" "^selected biofile: [1-9]"
has screenshots "$dir/out" "^front: Attributes of biofile$"
if grep -qE "^message:|\[failure\]|\[message\]" "$dir/out" "$dir/err"; then
  echo "FAIL screenshots: messages were shown:"; cat "$dir/out" "$dir/err"; fail=1
fi

[ "$fail" = 0 ] && echo "tolvane-desktop screenshots: all checks passed"
exit "$fail"
