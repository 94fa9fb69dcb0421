#!/bin/bash
# The whole system in two network namespaces joined by a veth pair: the firewall
# side runs vandril with a region database built for the test, fake geolocation
# and echo services on its loopback over HTTPS, and a TCP listener; the peer side
# connects from several 192.0.2.0/24 addresses, each placed differently.
#
#   e2e.sh VANDRIL MAKE_QZV HTTPS_SERVER_PY
#
# Exit 0 passed, 1 failed, 77 cannot run here. VDL_KEEP=1 keeps the working
# directory with the logs of every run.
set -u

VANDRIL=$1 MAKE_QZV=$2 HTTPS_PY=$3 TAG=e2e
. "$(dirname "$0")/lib.sh"
vdl_require
vdl_setup

# --- run 0: a child that cannot start ends the run before any set exists ----
# Started under a bare name that PATH lacks, the copy cannot be found.
(cd "$WORK" && exec ip netns exec "$FW" bash -c 'exec -a vdl-not-on-path "$0" -i "$1"' \
  "$VANDRIL" "$VFW" >"$WORK/run0.out" 2>"$WORK/run0.err")
status=$?
[ "$status" = 1 ] || fail "run0: exit status $status, want 1"
logged run0.out "主进程启动..." || fail "run0: start line missing"
logged run0.err "子进程启动失败: " || fail "run0: fatal line missing"
set_exists root0 && fail "run0: root0 created after the failed child start"
[ -f "$WORK/cn.json" ] || fail "run0: store not saved at start-up"

# --- run 1: the daemon, then the rules, as an administrator starts them --------
# The daemon creates root0; -s start then finds it and installs its DROP rule.
start_vandril run1
wait_for 10 set_exists root0 || fail "root0 not created"
x fw "$VANDRIL" -s start >"$WORK/start.out" 2>&1 || fail "-s start failed"
fw iptables -S INPUT | grep -qF -- "--match-set root0 src -j DROP" || fail "no DROP rule for root0"

# Abroad twice: blocked; the next connection times out, others still connect.
x connect "$ABROAD" || fail "first connection from $ABROAD refused"
wait_for 15 in_set root0 "$ABROAD" || fail "$ABROAD not added to root0"
logged run1.err "[$ABROAD 北美洲美国]" || fail "online answer line for $ABROAD missing"
x connect "$ABROAD" && fail "$ABROAD still connects after it was blocked"
x connect "$CHINA" || fail "$CHINA cannot connect"
x connect "$PRIVATE" || fail "$PRIVATE cannot connect"

# Placed at home by the database: never asked online, never in a set.
wait_for 10 logged run1.err "已添加源 IP: $PRIVATE" || fail "$PRIVATE not queued"
x connect "$CHINA" || fail "$CHINA cannot connect again"
x connect "$PRIVATE" || fail "$PRIVATE cannot connect again"
for a in $CHINA $PRIVATE; do
  in_any_set "$a" && fail "$a entered a set"
  logged run1.err "[$a " && fail "$a was referred to the online service"
done

# Abroad offline, at home online: recorded in cn.json, skipped when it comes again.
geo_route "亚洲" "中国"
x connect "$ATHOME" || fail "$ATHOME cannot connect"
wait_for 15 in_store "$ATHOME" || fail "$ATHOME not recorded in cn.json"
logged run1.err "$ATHOME 离线库为国外, API 判断为国内, 标记为已处理" || fail "mark line for $ATHOME missing"
x connect "$ATHOME" || fail "$ATHOME cannot connect after its mark"
wait_for 15 logged run1.err "$ATHOME 已经标记为国内，跳过！！！" || fail "$ATHOME not skipped"

# The host's own public address: recorded from the echo service and skipped.
x connect "$SELF" || fail "$SELF cannot connect"
wait_for 15 logged run1.err "$SELF 已经标记为国内，跳过！！！" || fail "$SELF not skipped"
in_store "$SELF" || fail "$SELF not recorded in cn.json"
grep -qF "ip=$SELF" "$WORK/requests.log" && fail "$SELF was asked online"

# A failed lookup leaves no trace in the sets or the store.
geo_route 500
x connect "$FAILING" || fail "$FAILING cannot connect"
wait_for 15 logged run1.err "获取IP地域出错: HTTP 请求失败，状态码: 500" || fail "lookup error not logged"
x connect "$FAILING" || fail "$FAILING cannot connect after the failed lookup"
in_any_set "$FAILING" && fail "$FAILING entered a set"
in_store "$FAILING" && fail "$FAILING recorded in cn.json"
in_set root0 "$ATHOME" && fail "$ATHOME entered root0"

stop_vandril run1
tcpdump -r "$WORK/run1.pcap" -n >"$WORK/tcpdump.out" 2>"$WORK/tcpdump.err" || fail "tcpdump cannot read the capture"
grep -qiE "truncated|cut short" "$WORK/tcpdump.err" && fail "capture file cut short"
grep -qF "$ABROAD" "$WORK/tcpdump.out" || fail "capture file lacks $ABROAD"

# The secret cookie reaches the service and nothing else.
grep -qF "token=t0ps3cret$$" "$WORK/requests.log" || fail "cookie not sent"
for f in run1.out run1.err cn.json response.json; do
  grep -qF "t0ps3cret$$" "$WORK/$f" && fail "cookie shown in $f"
done

# --- run 2: root0 from run 1 is reused; filled up, it gives way to root1 -----
# root0 holds $ABROAD; 65533 more members make 65534 (the default maxelem is 65536).
$PY - "$WORK/fill.txt" <<'EOF' || fail "fill list"
import sys
with open(sys.argv[1], "w") as f:
    for n in range(65533):
        f.write("add root0 10.%d.%d.%d\n" % (n >> 16, (n >> 8) & 255, n & 255))
EOF
x fw ipset restore -exist -file "$WORK/fill.txt" || fail "ipset restore"
start_vandril run2
wait_for 15 logged run2.err "ipset root0 列表已满 65534" || fail "full line for root0 missing"
wait_for 10 set_exists root1 || fail "root1 not created"
wait_for 10 logged run2.err "Ipset名:root1," || fail "status line does not name root1"
in_set root0 "$ABROAD" || fail "root0 lost its members"
logged run2.err "failed to execute command" && fail "a set creation failed in run 2"
x connect "$ABROAD" && fail "$ABROAD connects in run 2"
stop_vandril run2
echo PASS
