#!/bin/bash
# Capture throughput and queue memory, against tcpdump on the same interface.
#
#   bash tests/bench/cap/run.sh BUILD_DIR     (as root; e.g. build-cap)
#
# Builds nothing: BUILD_DIR must hold tests/support/cap/capture_probe. For 10 and
# for 100,000 distinct sources it replays one capture file of 1,000,000 60-byte
# TCP frames with tcpreplay --topspeed into a veth pair between two namespaces of
# its own, while the probe (writing -o) and tcpdump -w listen on the same end in
# the same run, and prints the frames sent, the records each wrote and the ratio
# ours/tcpdump. With 100,000 sources it also prints the probe's resident memory
# before the replay and with the 100,000 addresses waiting (nothing consumes the
# probe's queue). Goals: ratio >= 0.8 at 10 sources, no worse at 100,000, and
# under 16 MB for the waiting addresses. Frames go to a MAC no host owns, from
# sources in 198.18.0.0/15 (the benchmarking block) to 192.0.2.99.
# Also built (with Google Benchmark) is bench_address_queue: the cost of one
# packet whose source already waits, at 10 and at 100,000 waiting addresses:
#   BUILD_DIR/tests/bench/cap/bench_address_queue
set -u
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
PROBE=$BUILD/tests/support/cap/capture_probe
CHECK="/usr/bin/python3 $HERE/../../netns/cap/pcap_check.py"
FRAMES=1000000
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
[ -x "$PROBE" ] || { echo "no $PROBE"; exit 1; }
command -v tcpreplay >/dev/null && command -v tcpdump >/dev/null || { echo "needs tcpreplay and tcpdump"; exit 77; }

NS=vdl-cap-bench-$$
PEER=vdl-cap-bench-peer-$$
DIR=$(mktemp -d "/tmp/vdl-cap-bench-$$.XXXXXX")
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

wait_until() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}
ended() { ! grep -qs '^State:[[:space:]]*[^Z]' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
records() { $CHECK "$1" | awk '{ print $2 }'; }

ip netns add "$NS" && ip netns add "$PEER" || exit 1
ip -n "$NS" link add veth0 type veth peer name veth1 netns "$PEER"
ip -n "$NS" link set veth0 addrgenmode none
ip -n "$PEER" link set veth1 addrgenmode none
ip -n "$NS" addr add 192.0.2.1/24 dev veth0
ip -n "$NS" link set veth0 up
ip -n "$PEER" link set veth1 up

# stable FILE: the file's size has not changed for half a second.
stable() {
  local a b
  a=$(stat -c %s "$1"); sleep 0.5; b=$(stat -c %s "$1")
  [ "$a" = "$b" ]
}

run_one() {
  local sources=$1 flood=$DIR/flood-$1.pcap
  /usr/bin/python3 "$HERE/make_flood.py" "$flood" $FRAMES "$sources" || exit 1
  ip netns exec "$NS" "$PROBE" capture veth0 tcp "$DIR/ours.pcap" >"$DIR/out" 2>"$DIR/err" &
  local probe=$!
  PIDS+=("$probe")
  ip netns exec "$NS" tcpdump -i veth0 -s 65535 -w "$DIR/tcpdump.pcap" tcp 2>"$DIR/td.err" &
  local td=$!
  PIDS+=("$td")
  wait_until 10 grep -q "正在监听" "$DIR/out" || { echo "probe did not start"; exit 1; }
  wait_until 10 grep -q "listening on" "$DIR/td.err" || { echo "tcpdump did not start"; exit 1; }
  local rss_before
  rss_before=$(rss_kb "$probe")
  local sent
  sent=$(ip netns exec "$PEER" tcpreplay -i veth1 --topspeed "$flood" 2>&1 |
    awk '/Actual:/ { print $2; exit }')
  wait_until 60 stable "$DIR/ours.pcap"
  wait_until 60 stable "$DIR/tcpdump.pcap"
  wait_until 60 stable "$DIR/err"  # the queue's lines, written after each record
  local rss_after
  rss_after=$(rss_kb "$probe")
  kill -INT "$probe" "$td"
  wait_until 20 ended "$probe"; wait "$probe"
  wait_until 20 ended "$td"; wait "$td"
  local ours theirs queued
  ours=$(records "$DIR/ours.pcap")
  theirs=$(records "$DIR/tcpdump.pcap")
  queued=$(awk '/^queued/ { print $2 }' "$DIR/out")
  printf 'sources %-6d sent %d  ours %d  tcpdump %d  ratio %s  queued %s\n' "$sources" "$sent" \
    "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", b ? a / b : 0 }')" "$queued"
  if [ "$sources" -ge 100000 ]; then
    printf 'probe RSS: %d kB before the replay, %d kB with %s addresses waiting (+%d kB)\n' \
      "$rss_before" "$rss_after" "$queued" $((rss_after - rss_before))
  fi
  rm -f "$flood" "$DIR/ours.pcap" "$DIR/tcpdump.pcap"
}

run_one 10
run_one 100000
