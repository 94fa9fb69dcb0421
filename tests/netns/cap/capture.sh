#!/bin/bash
# Capture scenarios on a veth pair between two namespaces of this test:
# the capture probe listens on veth0 in $NS, frames come from veth1 in $PEER.
#   capture.sh CASE PROBE SENDER [VANDRIL]
#     CASE: list | fatal | file | flood | full_disk | fifo (the daemon itself, VANDRIL)
# Exits 77 when it cannot run here (not root, no network namespaces).
set -u
CASE=$1 PROBE=$2 SEND=$3 VANDRIL=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK="/usr/bin/python3 $HERE/pcap_check.py"

[ "$(id -u)" = 0 ] || { echo "skip: needs root"; exit 77; }
NS=vdl-cap-$CASE-$$
PEER=vdl-cap-peer-$CASE-$$
DIR=$(mktemp -d "/tmp/vdl-cap-$CASE-$$.XXXXXX")
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  # The daemon's child copy: only what this test started runs in its namespace.
  for p in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

run() { echo "+ $*" >&2; "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_until SECONDS COMMAND...: polls COMMAND every 20 ms until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

ip netns add "$NS" 2>/dev/null || { echo "skip: no network namespaces"; exit 77; }
run ip netns add "$PEER" || exit 1
run ip -n "$NS" link set lo up
run ip -n "$NS" link add veth0 type veth peer name veth1 netns "$PEER"
# No link-local address: the listing stays the same on every run.
run ip -n "$NS" link set veth0 addrgenmode none
run ip -n "$NS" addr add 192.0.2.1/24 brd + dev veth0
run ip -n "$NS" addr add 2001:db8::1/64 nodad dev veth0
run ip -n "$NS" link set veth0 up
run ip -n "$PEER" link set veth1 addrgenmode none
run ip -n "$PEER" addr add 192.0.2.2/24 dev veth1
run ip -n "$PEER" link set veth1 up

send() { run ip netns exec "$PEER" /usr/bin/python3 "$SEND" veth1 "$@"; }

# start_probe OUTPUT_FILE [FILTER] [--race]: runs the probe on veth0 in the
# background and waits until it listens. Sets PROBE_PID.
start_probe() {
  local file=$1 filter=${2:-tcp or arp}
  shift 2 2>/dev/null || shift $#
  echo "+ ip netns exec $NS $PROBE capture veth0 '$filter' $file $*" >&2
  ip netns exec "$NS" "$PROBE" capture veth0 "$filter" $file "$@" >"$DIR/out" 2>"$DIR/err" &
  PROBE_PID=$!
  PIDS+=("$PROBE_PID")
  wait_until 10 grep -q "正在监听网络接口 veth0, 使用过滤器 '$filter'..." "$DIR/out" ||
    fail "probe did not start: $(cat "$DIR/err")"
}

# ended PID: the process has exited (a zombie not yet collected counts).
ended() { ! grep -qs '^State:[[:space:]]*[^Z]' "/proc/$1/status"; }

# stop_probe SIGNAL: stops the probe and checks that it ended with status 0.
stop_probe() {
  run kill -"$1" "$PROBE_PID"
  wait_until 20 ended "$PROBE_PID" || fail "probe did not stop: $(cat "$DIR/out" "$DIR/err")"
  wait "$PROBE_PID"
  local rc=$?
  [ $rc = 0 ] || fail "probe ended with status $rc: $(cat "$DIR/err")"
}

size_at_least() { [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ]; }
red_lines() { grep -c $'\x1b\[31m 已添加源 IP: ' "$DIR/err"; }

# Each case below prints what it checks; the first failed check ends the test.
case_list() {
  run ip netns exec "$NS" "$PROBE" list >"$DIR/list" || fail "list failed"
  [ "$(head -n1 "$DIR/list")" = "可用的网络接口:" ] || fail "heading: $(head -n1 "$DIR/list")"
  # The blocks of veth0 and lo, each four lines, exactly; libpcap's own pseudo
  # devices ("any", "nflog", ...) come and go with its build.
  tail -n +2 "$DIR/list" | awk 'BEGIN { RS = ""; ORS = "\n\n" } /^名称: (veth0|lo)\n/' >"$DIR/blocks"
  diff -u "$HERE/golden_list_blocks.txt" "$DIR/blocks" || fail "listing differs"
}

# fatal_case NAME WANT_LINE ARGS...: the probe must end with status 1 and the
# fatal line on standard error.
fatal_case() {
  local name=$1 want=$2; shift 2
  echo "+ ip netns exec $NS $PROBE capture $*" >&2
  ip netns exec "$NS" "$PROBE" capture "$@" >"$DIR/out" 2>"$DIR/err"
  local rc=$?
  [ $rc = 1 ] || fail "$name: status $rc"
  grep -qF -- "$want" "$DIR/err" || fail "$name: want '$want', got: $(cat "$DIR/err")"
  grep -q "正在监听" "$DIR/out" && fail "$name: listened anyway"
  return 0
}

case_fatal() {
  fatal_case "bad interface" " 打开网络接口 nosuch0 出错: nosuch0: " nosuch0 tcp "$DIR/a.pcap"
  [ -e "$DIR/a.pcap" ] && fail "bad interface created the capture file"
  printf 'keep me' >"$DIR/kept.pcap"
  fatal_case "bad filter" " 设置 BPF 过滤器出错: " veth0 "tcp and and" "$DIR/kept.pcap"
  [ "$(cat "$DIR/kept.pcap")" = "keep me" ] || fail "bad filter touched the capture file"
  fatal_case "missing directory" \
    " 创建输出文件出错: open $DIR/missing/x.pcap: no such file or directory" \
    veth0 tcp "$DIR/missing/x.pcap"
}

case_file() {
  # A stop before any packet: the header alone; an existing file is truncated.
  head -c 1000 /dev/zero >"$DIR/empty.pcap"
  start_probe "$DIR/empty.pcap"
  stop_probe INT
  [ "$(stat -c %s "$DIR/empty.pcap")" = 24 ] || fail "empty capture is $(stat -c %s "$DIR/empty.pcap") bytes"
  [ "$(cat "$DIR/out")" = $'正在监听网络接口 veth0, 使用过滤器 \'tcp or arp\'...\n\n停止抓包...\n清理资源...\nqueued 0' ] ||
    fail "stop lines: $(cat -A "$DIR/out")"

  # A burst from one source, then ARP and IPv6: the 60-byte frames give 76-byte
  # records, everything is written, one address is queued.
  start_probe "$DIR/ten.pcap"
  send --kind ipv4 --count 5 --base 198.51.100.7 --record "$DIR/f1"
  send --kind arp --count 3 --record "$DIR/f2"
  send --kind ipv6 --count 2 --record "$DIR/f3"
  cat "$DIR/f1" "$DIR/f2" "$DIR/f3" >"$DIR/frames"
  local want
  want=$(awk '{ s += 16 + length($0) / 2 } END { print s + 24 }' "$DIR/frames")
  [ $want = $((24 + 8 * 76 + 2 * (16 + 74))) ] || fail "frames sent: $want"
  wait_until 10 size_at_least "$DIR/ten.pcap" $want || fail "records did not arrive"
  stop_probe TERM
  [ "$(stat -c %s "$DIR/ten.pcap")" = $want ] || fail "size $(stat -c %s "$DIR/ten.pcap"), want $want"
  $CHECK "$DIR/ten.pcap" --frames "$DIR/frames" || fail "records differ"
  [ "$(red_lines)" = 1 ] || fail "red lines: $(cat "$DIR/err")"
  grep -qF $'\x1b[31m 已添加源 IP: 198.51.100.7 到链表 \x1b[0m' "$DIR/err" || fail "red line text"
  grep -q '^queued 1$' "$DIR/out" || fail "queue: $(cat "$DIR/out")"
  run tcpdump -r "$DIR/ten.pcap" -nn >"$DIR/td" 2>"$DIR/td.err" || fail "tcpdump: $(cat "$DIR/td.err")"
  [ "$(wc -l <"$DIR/td")" = 10 ] || fail "tcpdump read $(wc -l <"$DIR/td") records"
  grep -q 'link-type EN10MB' "$DIR/td.err" || fail "link type: $(cat "$DIR/td.err")"
  if command -v tshark >/dev/null; then
    [ "$(tshark -r "$DIR/ten.pcap" -T fields -e frame.len 2>/dev/null | sort -u | tr '\n' ' ')" = "60 74 " ] ||
      fail "tshark frame lengths"
  fi

  # Without -o nothing is written, the addresses are still queued.
  start_probe ""
  send --kind ipv4 --count 3 --sources 3 --base 203.0.113.10
  wait_until 10 grep -q '203.0.113.12 到链表' "$DIR/err" || fail "no capture file: not queued"
  stop_probe INT
  [ "$(red_lines)" = 3 ] || fail "three sources: $(cat "$DIR/err")"
  [ -z "$(ls "$DIR" | grep -v -e '\.pcap$' -e '^f[123]$' -e '^frames$' -e '^td' -e '^out$' -e '^err$')" ] ||
    fail "unexpected files: $(ls "$DIR")"
}

# SIGINT in a flood, with the main thread racing the capture task to the exit
# while the packet loop still writes: the file still ends with a whole record.
case_flood() {
  start_probe "$DIR/flood.pcap" "tcp" --race
  echo "+ ip netns exec $PEER $SEND veth1 --kind ipv4 --count 200000 ... &" >&2
  ip netns exec "$PEER" /usr/bin/python3 "$SEND" veth1 --kind ipv4 --count 200000 --sources 250 \
    --base 198.51.100.1 --size 200 2>/dev/null &
  local sender=$!
  PIDS+=("$sender")
  wait_until 20 size_at_least "$DIR/flood.pcap" 50000 || fail "flood did not arrive"
  stop_probe INT
  kill "$sender" 2>/dev/null
  wait "$sender" 2>/dev/null
  $CHECK "$DIR/flood.pcap" || fail "flood file is not whole records"
  run tcpdump -r "$DIR/flood.pcap" -nn -q >/dev/null 2>"$DIR/td.err" || fail "tcpdump: $(cat "$DIR/td.err")"
  grep -qi 'truncated' "$DIR/td.err" && fail "tcpdump: $(cat "$DIR/td.err")"
  return 0
}

# A full disk: a 64 KiB tmpfs mounted in a mount namespace of the probe's own.
# Records that do not fit are logged and cut off; the file stays readable.
case_full_disk() {
  mkdir "$DIR/disk"
  local inner="mount -t tmpfs -o size=64k vdl-cap-disk '$DIR/disk' || exit 9
    '$PROBE' capture veth0 tcp '$DIR/disk/out.pcap' & echo \$! >'$DIR/probe.pid'
    wait \$!; rc=\$?; cp '$DIR/disk/out.pcap' '$DIR/full.pcap'; exit \$rc"
  echo "+ ip netns exec $NS unshare -m --propagation private sh -c ..." >&2
  ip netns exec "$NS" unshare -m --propagation private sh -c "$inner" >"$DIR/out" 2>"$DIR/err" &
  local holder=$!
  PIDS+=("$holder")
  wait_until 10 grep -q "正在监听网络接口 veth0" "$DIR/out" || fail "probe did not start: $(cat "$DIR/err")"
  PIDS+=("$(cat "$DIR/probe.pid")")
  send --kind ipv4 --count 100 --size 1400
  wait_until 10 grep -q "写入数据包出错: write $DIR/disk/out.pcap: no space left on device" "$DIR/err" ||
    fail "no write error: $(cat "$DIR/err")"
  run kill -TERM "$(cat "$DIR/probe.pid")"
  wait_until 20 ended "$holder" || fail "probe did not stop: $(cat "$DIR/out" "$DIR/err")"
  wait "$holder" || fail "probe ended with status $?: $(cat "$DIR/err")"
  local size
  size=$(stat -c %s "$DIR/full.pcap")
  [ $(((size - 24) % (16 + 1400))) = 0 ] || fail "size $size is not whole records"
  $CHECK "$DIR/full.pcap" || fail "full-disk file is not whole records"
  run tcpdump -r "$DIR/full.pcap" -nn -q >/dev/null 2>"$DIR/td.err" || fail "tcpdump: $(cat "$DIR/td.err")"
}

# -o on a FIFO that nobody reads: the pipe fills and the packet loop blocks in a
# record's write while it holds the capture file. SIGINT still ends the daemon in
# order, with status 0, within the final close's bounded wait for that write,
# and the logger says that the file's last record may be cut.
case_fifo() {
  [ -x "$VANDRIL" ] || fail "no daemon given"
  mkfifo "$DIR/cap.fifo" || fail "mkfifo"
  echo "+ (cd $DIR && ip netns exec $NS $VANDRIL -i veth0 -o cap.fifo) &" >&2
  (cd "$DIR" && exec ip netns exec "$NS" "$VANDRIL" -i veth0 -o cap.fifo >"$DIR/out" 2>"$DIR/err") &
  PROBE_PID=$!
  PIDS+=("$PROBE_PID")
  wait_until 20 grep -q "正在监听网络接口 veth0, 使用过滤器 'tcp'..." "$DIR/out" ||
    fail "daemon did not start: $(cat "$DIR/out" "$DIR/err")"
  # Four times what the pipe holds.
  send --kind ipv4 --count 200 --size 1400
  wait_until 10 writing_to_pipe "$PROBE_PID" || fail "the packet loop is not held in a pipe write"
  run kill -INT "$PROBE_PID"
  wait_until 20 ended "$PROBE_PID" || fail "daemon did not end after SIGINT: $(cat "$DIR/out")"
  wait "$PROBE_PID"
  local rc=$?
  [ $rc = 0 ] || fail "daemon ended with status $rc: $(cat "$DIR/err")"
  grep -qx "停止抓包..." "$DIR/out" || fail "capture not stopped: $(cat "$DIR/out")"
  grep -q "close cap.fifo: a record write did not end in time; the file's last record may be cut$" "$DIR/err" ||
    fail "the final close's give-up is not logged: $(cat "$DIR/err")"
  # The decision loop runs on while the close waits, so its lines may follow.
  local order
  order=$(grep -E "^(主进程收到信号: interrupt|子进程已停止, PID:|主进程退出)" "$DIR/out" | cut -c1-12 | tr '\n' ' ')
  [ "$order" = "主进程收 子进程已 主进程退 " ] || fail "stop lines: $order"
  wait_until 10 no_process_in "$NS" || fail "processes left: $(ip netns pids "$NS")"
}

# writing_to_pipe PID: a thread of the process sleeps in the kernel's pipe write.
writing_to_pipe() { cat /proc/"$1"/task/*/wchan 2>/dev/null | grep -q pipe_write; }
no_process_in() { [ -z "$(ip netns pids "$1")" ]; }

# KEEP_DIR=PATH keeps a copy of the test's files for a look after a run.
[ -n "${KEEP_DIR:-}" ] && trap "cp -r $DIR $KEEP_DIR; cleanup" EXIT
"case_$CASE"
echo "PASS $CASE"
