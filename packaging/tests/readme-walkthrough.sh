#!/usr/bin/env bash
# readme-walkthrough.sh PACKAGES_DIR [WORK_DIR]
#
# Run by hand (as root; it needs mmdebstrap, systemd-nspawn, nsenter, tmux
# and a Debian mirror): the README's Installation section as a newcomer
# follows it. It makes a clean Debian 12 root with mmdebstrap (kept in
# WORK_DIR, default /var/tmp/tarvo-walkthrough, and copied afresh for each
# run), puts PACKAGES_DIR's two packages in /root, boots the copy with
# systemd in systemd-nspawn and types every command of the section's
# indented blocks (all but the build's `./run package`) into an interactive
# root shell in /root, as written, one at a time, each once the shell's
# prompt is back. It prints each command with what it printed and its exit
# status, then what the purge left of the packages' folders, and exits 1
# when a command failed, dpkg warned or a folder was left.
#
# The root shares the host's network: apt fetches from the mirror, and the
# service, sipp and the gateway use loopback ports 14122-14124, 5060, 6000
# and 10000-12000 there, which must be free meanwhile. Its networking unit
# is masked so that nothing in it touches the host's interfaces.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PACKAGES_DIR [WORK_DIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
packages=$(cd "$1" && pwd)
work=${2:-/var/tmp/tarvo-walkthrough}
suite=${DEBIAN_SUITE:-bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
clean=$work/clean
root=$work/root
socket=tarvo-walkthrough-$$
prompt='WALK# '

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn nsenter tmux; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
debs=("$packages"/tarvo_*.deb "$packages"/tarvo-emulator_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "no package $deb (./run package makes them)" >&2; exit 1; }
done
busy=$(ss -Hltnu 2>/dev/null | awk '{ print $5 }' | grep -E ':(1412[234]|5060|6000)$' || true)
[ -z "$busy" ] || { echo "ports in use on this host: $busy" >&2; exit 1; }

# The section's commands: its indented lines, the build's aside.
mapfile -t commands < <(awk '
  /^## / { inside = ($0 == "## Installation") }
  inside && /^    [^ ]/ { sub(/^    /, ""); if ($0 != "./run package") print }' "$readme")
[ ${#commands[@]} -gt 0 ] || { echo "no commands in the README's Installation section" >&2; exit 1; }

mkdir -p "$work"
if [ ! -x "$clean/usr/bin/apt-get" ]; then
  echo "== making a clean $suite root in $clean"
  rm -rf "$clean"
  mmdebstrap --variant=important --include=systemd-sysv,dbus "$suite" "$clean" "$mirror"
fi
rm -rf "$root"
cp -a "$clean" "$root"
ln -sf /dev/null "$root/etc/systemd/system/networking.service"
cp "${debs[@]}" "$root/root/"

echo "== booting $root"
systemd-nspawn --quiet -D "$root" -M tarvo-walk --register=no --keep-unit --boot --console=passive \
  >"$work/boot.log" 2>&1 &
nspawn=$!
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; kill $nspawn 2>/dev/null || true; wait $nspawn 2>/dev/null || true' EXIT
init=""
for _ in $(seq 300); do
  init=$(pgrep -P "$nspawn" | head -n 1 || true)
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=""
  sleep 0.2
done
[ -n "$init" ] || { echo "the root did not boot:"; cat "$work/boot.log"; exit 1; }
for _ in $(seq 300); do
  state=$(nsenter -t "$init" -a -- systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done

# An interactive login shell of root in the booted system; its prompt
# carries the last command's status.
tmux -L "$socket" new-session -d -s walk -x 200 -y 50 "nsenter -t $init -a -- /bin/bash --login"
tmux -L "$socket" set-option -t walk history-limit 100000 >/dev/null
shell() { tmux -L "$socket" "$@"; }
# Waits for the prompt, answering apt's question as a user would.
until_prompt() {  # seconds
  local last
  for _ in $(seq "$1"); do
    last=$(shell capture-pane -p -t walk | grep -v '^$' | tail -n 1 || true)
    [[ $last == *"] ${prompt% }" ]] && return 0
    [[ $last == *"[Y/n]" ]] && shell send-keys -t walk Y Enter
    sleep 1
  done
  return 1
}
shell send-keys -t walk "cd /root && PS1='[\$?] $prompt'" Enter
until_prompt 30 || { echo "no shell prompt"; shell capture-pane -p -t walk; exit 1; }

failed=0
for command in "${commands[@]}"; do
  shell send-keys -t walk "clear" Enter
  until_prompt 30 || true
  shell clear-history -t walk
  shell send-keys -t walk -l "$command"
  shell send-keys -t walk Enter
  sleep 1
  if [[ $command == *"&" ]]; then
    # A program left running prints after the prompt (the emulator its
    # "ready"): Enter for a new prompt once it did.
    for _ in $(seq 30); do
      [[ $command != zboard-emu* ]] && break
      shell capture-pane -p -t walk | grep -qx ready && break
      sleep 1
    done
    sleep 1
    shell send-keys -t walk Enter
  fi
  until_prompt 1800 || { echo "no prompt after: $command"; failed=1; }
  out=$(shell capture-pane -p -J -S - -t walk | sed '/^$/d')
  status=$(tail -n 1 <<<"$out" | sed -n 's/^\[\([0-9]*\)\] .*/\1/p')
  echo "== $command"
  # What came after the command's echo, the last prompt aside.
  sed '$d' <<<"$out" | awk -v c="$command" 'seen { print } !seen && index($0, "'"$prompt"'" c) { seen = 1 }'
  echo "-- status ${status:-?}"
  [ "${status:-1}" = 0 ] || failed=1
  grep -q 'dpkg: warning' <<<"$out" && failed=1
done

echo "== left of the packages' folders"
left=$(nsenter -t "$init" -a -- sh -c \
  'ls -d /etc/tarvo /etc/zserver /var/log/tarvo2.1 /var/tmp/zserver /run/tarvo /usr/share/doc/tarvo* \
     /var/lib/systemd/deb-systemd-helper-*/zserver-daemon.service* /etc/systemd/system/zserver-daemon.service 2>/dev/null' ||
  true)
echo "${left:-(nothing)}"
[ -z "$left" ] || failed=1
exit $failed
