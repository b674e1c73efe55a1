#!/usr/bin/env bash
# Runs the R2 call example on two emulated E1 boards. Meant to run under
# tarvo-isolate (TARVO_ROOT is a fresh installation root); the first
# argument is the build tree, the second the source tree.
set -euo pipefail
build=$1
src=$2
: "${TARVO_ROOT:?run under tarvo-isolate}"

# Firmware images and hardware descriptors, and the boards' configuration.
mkdir -p "$TARVO_ROOT/etc/tarvo/2.1.0" "$TARVO_ROOT/etc/tarvo/config"
cp "$build"/data/2.1.0/* "$TARVO_ROOT/etc/tarvo/2.1.0/"
cp "$src"/emu/examples/4711.zsw "$src"/emu/examples/4712.zsw "$TARVO_ROOT/etc/tarvo/config/"

echo "== zboard-emu: two E1 boards, link 0 and link 1 cabled to each other"
fifo=$TARVO_ROOT/tmp/emu.out
mkfifo "$fifo"
"$build"/bin/zboard-emu --config "$src"/emu/examples/two-e1.conf --log "$TARVO_ROOT/emu.log" >"$fifo" &
emu=$!
trap 'kill $emu 2>/dev/null || true' EXIT
# Wait for the emulator's "ready" line.
exec 3<"$fifo"
ready=no
while read -r -t 10 line <&3; do
  echo "$line"
  if [ "$line" = ready ]; then ready=yes; break; fi
done
if [ $ready != yes ]; then
  echo "zboard-emu did not start" >&2
  exit 1
fi

echo "== r2call"
LD_LIBRARY_PATH=$build/lib "$build"/bin/r2call
