# Shared by the end-to-end scenario and the engine's benchmark (sourced, not run):
# two network namespaces joined by a veth pair, the firewall side with a working
# directory, a region database, fake geolocation and echo services on its loopback
# over HTTPS and a TCP listener; the peer side with several 192.0.2.0/24 addresses.
# Everything it makes is named after $TAG and the pid and removed on exit.
#
# The caller sets TAG, VANDRIL, MAKE_QZV and HTTPS_PY, sources this file and calls
# vdl_setup.

PY=/usr/bin/python3

vdl_require() {
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
  local tool
  for tool in ip ipset iptables curl tcpdump "$PY"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
  done
}

FW=vdl-$TAG-fw-$$
PEER=vdl-$TAG-peer-$$
VFW=vf$$
VPEER=vp$$
WORK=$(mktemp -d "/tmp/vdl-$TAG.XXXXXX")
FW_ADDR=192.0.2.1
HTTP_PORT=8080
COOKIE="sid=e2e-$$-do-not-show; token=t0ps3cret$$"

# Sources, each with its own placement.
ABROAD=192.0.2.10    # database abroad, service abroad: blocked
CHINA=192.0.2.11     # database China
PRIVATE=192.0.2.12   # database private network
ATHOME=192.0.2.13    # database abroad, service China: recorded as processed
SELF=192.0.2.14      # the host's public address as the echo service reports it
FAILING=192.0.2.15   # database abroad, service answers 500

x() { echo "+ $*" >&2; "$@"; }
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/run*.out "$WORK"/run*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

cleanup() {
  local ns pid
  for ns in "$FW" "$PEER"; do
    # Only what this test started lives in its namespaces.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  # VDL_KEEP=1 keeps the working directory for a look after a failure.
  [ -n "${VDL_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds or the time is up.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

fw() { ip netns exec "$FW" "$@"; }
logged() { grep -qF -- "$2" "$WORK/$1"; }
set_exists() { fw ipset list -n 2>/dev/null | grep -qx "$1"; }
in_set() { fw ipset test "$1" "$2" 2>/dev/null; }
in_any_set() { fw ipset list 2>/dev/null | grep -qx -- "$1"; }
in_store() { grep -qF -- "\"$1\"" "$WORK/cn.json"; }
# connect ADDR: 0 when a TCP connection from ADDR to the listener is answered.
connect() {
  ip netns exec "$PEER" curl -s -o /dev/null --interface "$1" --connect-timeout 2 \
    --max-time 4 "http://$FW_ADDR:$HTTP_PORT/"
}

# geo_route BODY_OR_STATUS: what the geolocation service answers from now on.
geo_route() {
  local geo
  case "$1" in
    500) geo='{"status": 500, "body": "busy"}' ;;
    *) geo=$(printf '{"body": "{\\"code\\":\\"Success\\",\\"data\\":{\\"continent\\":\\"%s\\",\\"country\\":\\"%s\\"},\\"ip\\":\\"\\"}"}' "$1" "$2") ;;
  esac
  printf '{"/ip/geo/v1/district": %s, "/": {"body": "%s\\n"}}' "$geo" "$SELF" >"$WORK/routes.tmp"
  mv "$WORK/routes.tmp" "$WORK/routes.json"
}

# start_vandril RUN: the daemon as a user starts it, in the firewall's namespace.
start_vandril() {
  (cd "$WORK" && exec ip netns exec "$FW" env GEO_API_URL="$GEO_URL" GEO_API_COOKIE="$COOKIE" \
    PUBLIC_ADDR_URL="$ECHO_URL" SSL_CERT_FILE="$WORK/certs/ca.pem" \
    "$VANDRIL" -i "$VFW" -o "$WORK/$1.pcap" >"$WORK/$1.out" 2>"$WORK/$1.err") &
  VPID=$!
  wait_for 20 logged "$1.err" "当前Ip链表长度" || fail "$1: no status line"
  wait_for 10 logged "$1.out" "正在监听网络接口 $VFW" || fail "$1: capture not listening"
}

# stop_vandril RUN: SIGINT, then both processes end in order with status 0.
stop_vandril() {
  x kill -INT "$VPID"
  local end=$((SECONDS + 20))
  while kill -0 "$VPID" 2>/dev/null; do
    [ "$SECONDS" -ge "$end" ] && fail "$1: still running 20 s after SIGINT"
    sleep 0.2
  done
  wait "$VPID"
  local status=$?
  [ "$status" = 0 ] || fail "$1: exit status $status after SIGINT"
  # In order: the child ends on its signal, the parent reports it, then says its last.
  local order
  order=$(grep -E "^(子进程收到信号|子进程已停止, PID:|主进程退出)" "$WORK/$1.out" | cut -c1-12 | tr '\n' ' ')
  [ "$order" = "子进程收 子进程已 主进程退 " ] || fail "$1: stop lines out of order: $order"
  [ "$(tail -n 1 "$WORK/$1.out")" = "主进程退出" ] || fail "$1: last line is not the parent's"
  local pid
  for pid in $(ip netns pids "$FW"); do
    [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$VANDRIL")" ] && fail "$1: a vandril process is left: $pid"
  done
  # Sanitizer builds report on standard error; any report fails the run.
  if grep -qE "ThreadSanitizer|AddressSanitizer|runtime error:" "$WORK/$1.err"; then
    fail "$1: sanitizer report"
  fi
}

# vdl_setup: the namespaces, the working directory and the services.
vdl_setup() {
  # The two namespaces and the veth pair between them.
  x ip netns add "$FW" || { echo "SKIP: no network namespaces"; exit 77; }
  x ip netns add "$PEER" || exit 1
  x ip link add "$VFW" type veth peer name "$VPEER" || exit 1
  x ip link set "$VFW" netns "$FW" && x ip link set "$VPEER" netns "$PEER" || exit 1
  fw ip link set lo up && fw ip addr add "$FW_ADDR/24" dev "$VFW" && fw ip link set "$VFW" up || exit 1
  ip netns exec "$PEER" ip link set lo up || exit 1
  ip netns exec "$PEER" ip addr add 192.0.2.2/24 dev "$VPEER" || exit 1
  for a in $ABROAD $CHINA $PRIVATE $ATHOME $SELF $FAILING; do
    ip netns exec "$PEER" ip addr add "$a/24" dev "$VPEER" || exit 1
  done
  ip netns exec "$PEER" ip link set "$VPEER" up || exit 1

  # The firewall's working directory, its services and the listener.
  mkdir -p "$WORK/lokaset" "$WORK/www" || exit 1
  x "$MAKE_QZV" "$WORK/lokaset/lokaset.qzv" <<EOF || fail "make_qzv"
192.0.2.0 192.0.2.9 0|0|0|内网IP|内网IP
$ABROAD $ABROAD 美国|0|0|0|0
$CHINA $CHINA 中国|0|广东省|广州市|电信
$PRIVATE $PRIVATE 0|0|0|内网IP|内网IP
$ATHOME $ATHOME 日本|0|0|0|0
$SELF $SELF 日本|0|0|0|0
$FAILING $FAILING 德国|0|0|0|0
EOF
  x "$PY" "$HTTPS_PY" certs "$WORK/certs" || fail "certificates"
  geo_route "北美洲" "美国"
  ip netns exec "$FW" "$PY" "$HTTPS_PY" serve --cert "$WORK/certs/server.pem" --key "$WORK/certs/server.key" \
    --routes "$WORK/routes.json" --port-file "$WORK/port" --log "$WORK/requests.log" &
  disown  # ended by the clean-up, which kills what runs in the namespaces
  wait_for 10 test -s "$WORK/port" || fail "https server did not start"
  GEO_URL="https://127.0.0.1:$(cat "$WORK/port")/ip/geo/v1/district"
  ECHO_URL="https://127.0.0.1:$(cat "$WORK/port")/"
  ip netns exec "$FW" "$PY" -m http.server --bind "$FW_ADDR" --directory "$WORK/www" "$HTTP_PORT" \
    >"$WORK/listener.log" 2>&1 &
  disown
  wait_for 10 connect 192.0.2.2 || fail "listener not reachable"
}
