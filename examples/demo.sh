#!/usr/bin/env bash
# Runs the R2 and the ISDN call examples on two emulated E1 boards. Meant to run under
# tarvo-isolate (TARVO_ROOT is a fresh installation root); the first
# argument is the build tree, the second the source tree.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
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

echo "== r2call, the API in process"
LD_LIBRARY_PATH=$build/lib "$build"/bin/r2call

# The same binary through zserver-daemon: its library directory's libq9r.so
# is the client library. The daemon reports to the system log, read here.
echo "== zserver-daemon"
mkdir -p "$TARVO_ROOT/dev" "$TARVO_ROOT/usr/sbin"
ln -sf "$build"/bin/zserver-daemon "$TARVO_ROOT/usr/sbin/zserver-daemon"
syslog=$TARVO_ROOT/tmp/syslog.txt
: >"$syslog"
python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    print(s.recv(2048).decode("latin-1").split(": ", 1)[-1], flush=True)
' "$TARVO_ROOT/dev/log" >>"$syslog" &
logger=$!
for _ in $(seq 100); do [ -S "$TARVO_ROOT/dev/log" ] && break; sleep 0.1; done
LD_LIBRARY_PATH=$build/lib "$TARVO_ROOT/usr/sbin/zserver-daemon" &
daemon=$!
trap 'kill $daemon $logger $emu 2>/dev/null || true' EXIT
active=no
for _ in $(seq 600); do
  if grep -q "O sistema est" "$syslog"; then active=yes; break; fi
  sleep 0.1
done
cat "$syslog"
if [ $active != yes ]; then
  echo "zserver-daemon did not start" >&2
  exit 1
fi

echo "== r2call through zserver-daemon"
LD_LIBRARY_PATH=$build/lib/client:$build/lib "$build"/bin/r2call
kill -TERM $daemon
wait $daemon || true

echo "== zboard-emu: two E1 boards, ISDN on link 0 (board 0 the user side, board 1 the network side)"
kill $emu
wait $emu || true
cp "$src"/emu/examples/4721.zsw "$src"/emu/examples/4722.zsw "$TARVO_ROOT/etc/tarvo/config/"
fifo2=$TARVO_ROOT/tmp/emu-isdn.out
mkfifo "$fifo2"
"$build"/bin/zboard-emu --config "$src"/emu/examples/two-e1-isdn.conf --log "$TARVO_ROOT/emu-isdn.log" >"$fifo2" &
emu=$!
trap 'kill $logger $emu 2>/dev/null || true' EXIT
exec 4<"$fifo2"
ready=no
while read -r -t 10 line <&4; do
  echo "$line"
  if [ "$line" = ready ]; then ready=yes; break; fi
done
if [ $ready != yes ]; then
  echo "zboard-emu did not start" >&2
  exit 1
fi

echo "== isdncall, the API in process"
LD_LIBRARY_PATH=$build/lib "$build"/bin/isdncall
