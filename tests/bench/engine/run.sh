#!/bin/bash
# The engine's cost, measured on the real system in two namespaces (the set-up of
# the end-to-end scenario): the decision loop's pass period, the CPU per pass and
# the memory of the parent and its child, first idle, then while a burst of
# distinct sources waits in the queue. Prints figures; asserts nothing.
#
#   run.sh VANDRIL MAKE_QZV HTTPS_SERVER_PY [IDLE_SECONDS [LOAD_SECONDS [SOURCES]]]
#
# SOURCES is bounded by the test ranges (192.0.2.16-254, 198.51.100.0/24,
# 203.0.113.0/24 without .0 and .255): 747 at most, the default.
set -u
VANDRIL=$1 MAKE_QZV=$2 HTTPS_PY=$3 TAG=bench
IDLE_SECONDS=${4:-30} LOAD_SECONDS=${5:-30} SOURCES=${6:-747}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../netns/e2e/lib.sh"
vdl_require
vdl_setup

TICK=$(getconf CLK_TCK)
# cpu_ticks PID: user and system time of PID and of the children it has reaped
# (the ipset, sh and grep runs of each pass).
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
passes() { grep -c "当前Ip链表长度" "$WORK/bench.err"; }

# measure LABEL SECONDS: one window of the running system.
measure() {
  local label=$1 secs=$2
  local p0 c0 o0 k0 t0 p1 c1 o1 k1 t1
  p0=$(passes) c0=$(cpu_ticks "$VPID") o0=$(own_ticks "$VPID") k0=$(cpu_ticks "$CHILD")
  t0=$(date +%s.%N)
  sleep "$secs"  # the measurement window itself
  p1=$(passes) c1=$(cpu_ticks "$VPID") o1=$(own_ticks "$VPID") k1=$(cpu_ticks "$CHILD")
  t1=$(date +%s.%N)
  local parent_pss child_pss queue
  parent_pss=$(pss_kb "$VPID") child_pss=$(pss_kb "$CHILD")
  queue=$(grep "当前Ip链表长度" "$WORK/bench.err" | tail -n 1 | sed 's/.*当前Ip链表长度:\([0-9]*\),.*/\1/')
  awk -v l="$label" -v p="$((p1 - p0))" -v t0="$t0" -v t1="$t1" \
    -v cpu="$((c1 - c0 + k1 - k0))" -v own="$((o1 - o0))" -v tick="$TICK" \
    -v pp="$parent_pss" -v cp="$child_pss" -v q="$queue" 'BEGIN { wall = t1 - t0
      printf "%s: %d passes in %.1f s, period %.3f s\n", l, p, wall, wall / p
      printf "  CPU, both processes with their tools: %.1f ms per pass, %.2f%% of one core\n",
        cpu * 1000 / tick / p, cpu * 100 / tick / wall
      printf "  CPU, the two processes alone: %.1f ms per pass, %.2f%% of one core\n",
        own * 1000 / tick / p, own * 100 / tick / wall
      printf "  Pss: parent %.1f MB + child %.1f MB = %.1f MB (goal idle: under 14 MB)\n",
        pp / 1024, cp / 1024, (pp + cp) / 1024
      printf "  queue length at the end: %s\n", q
    }'
}

(cd "$WORK" && exec ip netns exec "$FW" env GEO_API_URL="$GEO_URL" GEO_API_COOKIE="$COOKIE" \
  PUBLIC_ADDR_URL="$ECHO_URL" SSL_CERT_FILE="$WORK/certs/ca.pem" \
  "$VANDRIL" -i "$VFW" >"$WORK/bench.out" 2>"$WORK/bench.err") &
VPID=$!
wait_for 20 logged bench.out "子进程已启动, PID:" || fail "no child"
CHILD=$(sed -n 's/^子进程已启动, PID: \([0-9]*\)$/\1/p' "$WORK/bench.out")
wait_for 10 logged bench.out "正在监听网络接口 $VFW" || fail "capture not listening"
wait_for 10 logged bench.err "当前Ip链表长度" || fail "no status line"

measure idle "$IDLE_SECONDS"
FW_MAC=$(fw cat "/sys/class/net/$VFW/address")
sent=$(ip netns exec "$PEER" "$PY" "$HERE/send_syns.py" "$VPEER" "$FW_MAC" "$FW_ADDR" "$HTTP_PORT" "$SOURCES")
echo "sent one SYN from each of $sent distinct sources"
wait_for 10 logged bench.err "已添加源 IP: 203.0.113.254" 2>/dev/null
measure "load ($sent sources waiting)" "$LOAD_SECONDS"
kill -INT "$VPID"
wait "$VPID"
