#!/usr/bin/env bash
# nspawn-noboards.sh PACKAGES_DIR [WORK_DIR]
#
# Run by hand (as root; it needs systemd-nspawn and mmdebstrap, and a
# Debian mirror for the root's packages): the service with no boards, as
# an administrator meets it. It makes a Debian 12 root with mmdebstrap,
# installs PACKAGES_DIR's tarvo and tarvo-emulator packages into it with
# apt (their dependencies from the mirror), boots it with systemd in
# systemd-nspawn on a private network, and
#   1. leaves zserver-daemon.service without boards for NOBOARDS_SECONDS
#      (default 300), printing the log folder's file count and size before
#      and after, and the unit's journal lines;
#   2. starts the emulator on two-e1.conf and waits (at most 60 s) for the
#      daemon to report the system active, printing how long it took.
# The root is kept in WORK_DIR (default /var/tmp/tarvo-nspawn); a second
# run reuses it and only reinstalls the packages.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PACKAGES_DIR [WORK_DIR]" >&2
  exit 2
fi
packages=$(cd "$1" && pwd)
work=${2:-/var/tmp/tarvo-nspawn}
wait_seconds=${NOBOARDS_SECONDS:-300}
suite=${DEBIAN_SUITE:-bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$work/root
machine=tarvo-noboards

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
for tool in systemd-nspawn mmdebstrap nsenter; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
debs=("$packages"/tarvo_*.deb "$packages"/tarvo-emulator_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "no package $deb (./run package makes them)" >&2; exit 1; }
done

# A host not booted with systemd has neither the system bus nor the
# machine registry: the container stays in this process' cgroup there.
nspawn=(systemd-nspawn --quiet)
[ -d /run/systemd/system ] || nspawn+=(--register=no --keep-unit)

mkdir -p "$work"
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "== making a $suite root in $root"
  rm -rf "$root"
  mmdebstrap --variant=important --include=systemd-sysv,dbus,procps "$suite" "$root" "$mirror"
fi

echo "== installing the packages"
# Not under /tmp, which the container gets afresh.
mkdir -p "$root/var/cache/tarvo-debs"
rm -f "$root"/var/cache/tarvo-debs/*.deb
cp "${debs[@]}" "$root/var/cache/tarvo-debs/"
"${nspawn[@]}" -D "$root" --pipe sh -c \
  'apt-get -q update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get -q -y install /var/cache/tarvo-debs/*.deb >/dev/null'
# The examples' board files, as the emulator's two-e1.conf expects them.
cp "$root"/usr/share/tarvo-emulator/examples/4711.zsw "$root"/usr/share/tarvo-emulator/examples/4712.zsw \
  "$root/etc/tarvo/config/"

echo "== booting $root (private network)"
"${nspawn[@]}" -D "$root" -M "$machine" --private-network --boot --console=passive \
  >"$work/boot.log" 2>&1 &
container=$!
trap 'kill $container 2>/dev/null || true; wait $container 2>/dev/null || true' EXIT

# The container's init: the child of systemd-nspawn.
init=""
for _ in $(seq 300); do
  init=$(pgrep -P "$container" | head -n 1 || true)
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=""
  sleep 0.2
done
[ -n "$init" ] || { echo "the root did not boot:"; cat "$work/boot.log"; exit 1; }
inside() { nsenter -t "$init" -a -- "$@"; }
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
echo "system: $state"
inside systemctl --no-pager status zserver-daemon.service | head -n 4 || true

logs() {
  local files size
  files=$(inside find /var/log/tarvo2.1 -type f | wc -l)
  size=$(inside du -sb /var/log/tarvo2.1 | cut -f1)
  echo "$1: $files files, $size bytes in /var/log/tarvo2.1"
  inside find /var/log/tarvo2.1 -type f -printf '  %8s %P\n' | sort -k2
}

# The daemon's system-log lines are in the installation's language's own
# character set (ISO-8859-1 for Portuguese): journalctl -a shows them as
# they are.
echo "-- the journal of zserver-daemon.service since the boot:"
inside journalctl -a --no-pager -o short-monotonic -u zserver-daemon.service -b || true
echo "== $wait_seconds s without boards"
logs before
start=$(inside date '+%Y-%m-%d %H:%M:%S')
sleep "$wait_seconds"
logs after
echo "-- the journal of zserver-daemon.service since then:"
inside journalctl -a --no-pager -o short-monotonic -u zserver-daemon.service --since "$start" || true
echo "-- lines: $(inside journalctl -a --no-pager -q -u zserver-daemon.service --since "$start" | wc -l)"

echo "== the emulator started (two-e1.conf)"
inside systemd-run --quiet --unit=zboard-emu /usr/bin/zboard-emu \
  --config /usr/share/tarvo-emulator/examples/two-e1.conf --log /var/log/zboard-emu.log
began=$SECONDS
active=no
while [ $((SECONDS - began)) -le 60 ]; do
  if inside journalctl -a --no-pager -q -u zserver-daemon.service --since "$start" |
    LC_ALL=C grep -aEq 'O sistema est.{1,2} ativo|The system is active'; then
    active=yes
    break
  fi
  sleep 1
done
inside journalctl -a --no-pager -o short-monotonic -u zserver-daemon.service --since "$start" | tail -n 6 || true
if [ $active = yes ]; then
  echo "the daemon was active $((SECONDS - began)) s after the emulator started"
else
  echo "the daemon was not active 60 s after the emulator started"
  exit 1
fi
inside systemctl poweroff || true
wait $container || true
trap - EXIT
