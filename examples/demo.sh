#!/usr/bin/env bash
# Runs the R2 and the ISDN call examples on two emulated E1 boards, then
# the gateway example (an R2 call bridged to a SIP call that sipp answers,
# the tone played on the E1 side checked in the RTP sipp received) on an
# E1/IP gateway board and an E1 board. Meant to run under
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

# Starts zboard-emu on a configuration (its log and output pipe named after
# the first argument) and waits for its "ready" line; $emu is its process.
start_emu() {  # name, configuration file
  local fifo=$TARVO_ROOT/tmp/$1.out fd line ready=no
  mkfifo "$fifo"
  "$build"/bin/zboard-emu --config "$2" --log "$TARVO_ROOT/$1.log" >"$fifo" &
  emu=$!
  exec {fd}<"$fifo"
  while read -r -t 10 line <&"$fd"; do
    echo "$line"
    if [ "$line" = ready ]; then ready=yes; break; fi
  done
  if [ $ready != yes ]; then
    echo "zboard-emu did not start" >&2
    exit 1
  fi
}

echo "== zboard-emu: two E1 boards, link 0 and link 1 cabled to each other"
trap 'kill $emu 2>/dev/null || true' EXIT
start_emu emu "$src"/emu/examples/two-e1.conf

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
    print(s.recv(4096).decode("utf-8", "replace").split(": ", 1)[-1], flush=True)
' "$TARVO_ROOT/dev/log" >>"$syslog" &
logger=$!
for _ in $(seq 100); do [ -S "$TARVO_ROOT/dev/log" ] && break; sleep 0.1; done
# (Its standard error apart: on a terminal it would print its lines there too.)
LD_LIBRARY_PATH=$build/lib "$TARVO_ROOT/usr/sbin/zserver-daemon" 2>"$TARVO_ROOT/tmp/zserver-daemon.err" &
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
trap 'kill $logger $emu 2>/dev/null || true' EXIT
start_emu emu-isdn "$src"/emu/examples/two-e1-isdn.conf

echo "== isdncall, the API in process"
LD_LIBRARY_PATH=$build/lib "$build"/bin/isdncall

echo "== zboard-emu: an E1/IP gateway board (board 0: 30 E1 and 30 VoIP channels) and an E1 board, link 0 cabled"
kill $emu
wait $emu || true
cp "$src"/emu/examples/4741.zsw "$src"/emu/examples/zvoip.cfg "$TARVO_ROOT/etc/tarvo/config/"
trap 'kill $logger $emu 2>/dev/null || true' EXIT
start_emu emu-gw "$src"/emu/examples/e1gw-sip.conf

# The far SIP end: sipp answers on 127.0.0.2:5060 with A-law RTP on port
# 6000 (echoed back); dumpcap records what reaches that port.
echo "== sipp answers on 127.0.0.2:5060, RTP on port 6000 recorded"
tone=$TARVO_ROOT/tmp/tone.wav
sox -n -r 8000 -c 1 -e a-law "$tone" synth 2 sine 1000 vol -10dB
pcap=$TARVO_ROOT/tmp/rtp.pcap
dumpcap -q -i lo -f "udp dst port 6000" -w "$pcap" 2>"$TARVO_ROOT/tmp/dumpcap.log" &
capture=$!
sipp -sf "$src"/examples/sipp-answer.xml -i 127.0.0.2 -p 5060 -mp 6000 -rtp_echo -s 2000 -m 1 -nostdin \
  -timeout 60 -timeout_error -trace_err -error_file "$TARVO_ROOT/tmp/sipp.err" >/dev/null 2>&1 &
sipp=$!
trap 'kill $logger $emu $sipp $capture 2>/dev/null || true' EXIT
# Both running: dumpcap capturing, sipp's socket bound (127.0.0.2:5060).
for _ in $(seq 100); do
  grep -q Capturing "$TARVO_ROOT/tmp/dumpcap.log" && grep -q " 0200007F:13C4 " /proc/net/udp && break
  sleep 0.1
done

echo "== sipbridge, the API in process"
LD_LIBRARY_PATH=$build/lib "$build"/bin/sipbridge 127.0.0.2 "$tone"
if wait $sipp; then echo "sipp: the call answered and cleared as its scenario says"; else
  cat "$TARVO_ROOT/tmp/sipp.err" >&2
  echo "sipp failed" >&2
  exit 1
fi
kill -INT $capture
wait $capture || true
echo "== the RTP that reached sipp (tshark)"
tshark -r "$pcap" -d udp.port==6000,rtp -T fields -e rtp.p_type -e rtp.seq -e rtp.payload 2>/dev/null |
  python3 "$src"/examples/rtptone.py 1000 -10 2
