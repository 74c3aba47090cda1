#!/usr/bin/env bash
# The terminal host's component commands on a private registry: register, info, unregister.
set -u
tolvane="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
reg="$dir/registry.reg"
: > "$reg"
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
has() {  # has NAME FILE TEXT
  grep -qxF -- "$3" "$2" || { echo "FAIL $1: no line '$3' in:"; cat "$2"; fail=1; }
}

check "info before register" 1 "$tolvane" info --registry "$reg"
grep -q "not registered" "$dir/err" || { echo "FAIL unregistered message"; cat "$dir/err"; fail=1; }

check register 0 "$tolvane" register --registry "$reg"
check info 0 "$tolvane" info --registry "$reg"
for line in "Name: ArcObjects Tools_cAoTolvane" \
            "Caption: Select Biology Layer to Query by Location" \
            "Tooltip: Select a Biology Layer to Query by Location" \
            "Message: Select a Biology Layer to Query by Location" \
            "Category: ArcObjects Tools" "HelpFile: " "HelpContextID: 0" \
            "Enabled: True" "Checked: False" "Bitmap: 47x53x24" "FileVersion: 1.02" \
            "ProductVersion: 1.02" "ProductName: Tolvane2" \
            "Comments: Updated to allow setting of visible fields when biofile table is not open"; do
  has info "$dir/out" "$line"
done

check unregister 0 "$tolvane" unregister --registry "$reg"
[ -s "$reg" ] && { echo "FAIL unregister left the registry changed:"; cat "$reg"; fail=1; }

check "unknown command" 2 "$tolvane" frobnicate
check "unknown option" 2 "$tolvane" info --colour
check "help" 0 "$tolvane" --help
check "missing library" 1 "$tolvane" register --registry "$reg" "$dir/none.so"

# A script must be a regular file: a folder runs nothing and is an error.
mkdir "$dir/scripts"
check "script is a folder" 1 "$tolvane" run --registry "$reg" "$dir/scripts"
has "script is a folder" "$dir/err" \
  "tolvane: $dir/scripts: is a folder, not a script ('-' reads standard input)"
mkfifo "$dir/fifo.tvs"
check "script is a fifo" 1 "$tolvane" run --registry "$reg" "$dir/fifo.tvs"
has "script is a fifo" "$dir/err" \
  "tolvane: $dir/fifo.tvs: is not a regular file, not a script ('-' reads standard input)"

[ $fail = 0 ] && echo "cli: all checks passed"
exit $fail
