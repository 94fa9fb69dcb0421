#!/bin/bash
# A SIGTERM sent the moment the capture reports that it listens, run after run:
# each run must end both processes with the orderly stop lines and status 0. The
# program runs on the loopback of a network namespace of this test, so the set
# it creates at start-up lives and goes with the namespace, and no online
# service is configured, so nothing leaves the host.
#
#   stop_at_start.sh VANDRIL [RUNS]
#
# Exit 0 passed, 1 failed, 77 cannot run here.
set -u
VANDRIL=$1 RUNS=${2:-40}

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
for tool in ip ipset; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done

NS=vdl-stop-$$
WORK=$(mktemp -d "/tmp/vdl-stop.XXXXXX")
cleanup() {
  local pid
  # Only what this test started lives in its namespace.
  for pid in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: run $run: $*" >&2
  printf '%s\n' "--- standard output" "${lines[@]}" "--- standard error" >&2
  cat "$WORK/err" >&2
  exit 1
}

x() { echo "+ $*" >&2; "$@"; }

x ip netns add "$NS" || { echo "SKIP: no network namespaces"; exit 77; }
x ip -n "$NS" link set lo up || exit 1

# subscribed PID: the process catches SIGHUP, SIGINT, SIGQUIT and SIGTERM, that
# is, its signal channel exists and none of them ends it by default.
subscribed() {
  local caught
  caught=$(sed -n 's/^SigCgt:\t//p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$caught" ] || return 1
  local want=$(((1 << 0) | (1 << 1) | (1 << 2) | (1 << 14)))
  (((0x$caught & want) == want))
}

late=0
for ((run = 1; run <= RUNS; run++)); do
  rm -f "$WORK/out"
  mkfifo "$WORK/out" || exit 1
  echo "+ run $run: ip netns exec $NS $VANDRIL -i lo" >&2
  (cd "$WORK" && exec ip netns exec "$NS" env -u GEO_API_URL -u GEO_API_COOKIE -u PUBLIC_ADDR_URL \
    "$VANDRIL" -i lo >"$WORK/out" 2>"$WORK/err") &
  pid=$!
  exec {out}<"$WORK/out"
  lines=() child="" sent=""
  # The read meets the end of the pipe once every process that writes it (the
  # parent and the child) has ended; a run that hangs ends it after 20 s.
  while IFS= read -r -t 20 -u "$out" line; do
    lines+=("$line")
    case $line in
      "子进程已启动, PID: "*)
        child=${line#*PID: }
        subscribed "$pid" || fail "the parent had no signal channel when its child started"
        ;;
      "正在监听网络接口 lo, "*)
        # A child still starting up ends by the default effect of the signal the
        # parent passes on, which the parent then reports as a failed stop; that
        # race belongs to the child's own start and is left out here.
        if ! subscribed "$child"; then
          late=$((late + 1))
          for ((i = 0; i < 1000; i++)); do
            subscribed "$child" && break
            sleep 0.01
          done
        fi
        x kill -TERM "$pid" && sent=1
        ;;
    esac
  done
  read_status=$?
  exec {out}<&-
  [ "$read_status" -gt 128 ] && fail "still running 20 s after the last line"
  wait "$pid"
  status=$?
  [ -n "$sent" ] || fail "no listening line"
  [ "$status" = 0 ] || fail "exit status $status"
  kill -0 "$child" 2>/dev/null && fail "the child $child is left"
  # The two processes' signal lines come in either order, then the parent's last two.
  got=$(printf '%s\n' "${lines[@]}" | grep -E "^(主进程收到信号|子进程收到信号|子进程已停止, PID:|主进程退出)" | tr '\n' '|')
  parent="主进程收到信号: terminated" child_line="子进程收到信号: terminated, 准备退出..."
  tail="子进程已停止, PID: $child|主进程退出|"
  [ "$got" = "$parent|$child_line|$tail" ] || [ "$got" = "$child_line|$parent|$tail" ] ||
    fail "stop lines: $got"
  [ "${lines[-1]}" = "主进程退出" ] || fail "the last line is not the parent's"
  grep -qE "ThreadSanitizer|AddressSanitizer|runtime error:" "$WORK/err" && fail "sanitizer report"
done
echo "PASS: $RUNS runs; in $late the child had not subscribed yet at the listening line"
