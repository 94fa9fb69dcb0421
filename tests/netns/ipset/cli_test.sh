#!/bin/bash
# The rule actions of the real program: cli_test.sh VANDRIL. Runs inside the
# namespace that in_netns.sh made; skips when the program is not built yet.
set -u
vandril=$1
if [ ! -x "$vandril" ]; then
  echo "skip: $vandril not built"
  exit 77
fi
if [ -z "${VDL_TEST_NETNS:-}" ] || [ "$(stat -L -c %d:%i /proc/self/ns/net)" != "$(stat -L -c %d:%i "/run/netns/$VDL_TEST_NETNS")" ]; then
  echo "skip: not inside a network namespace of its own"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
run() {
  echo "+ $*"
  "$@"
}
rules() {
  iptables -S INPUT | grep -c -- "-m set --match-set $1 src -j DROP"
}
work=$(mktemp -d /tmp/vdl-ipset-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Sets 0 and 5 exist, with a member; -s start makes the other ten (empty) so
# that every set the roll-over may move to is covered by a rule.
run ipset create root0 hash:ip
run ipset add root0 192.0.2.7
run ipset create root5 hash:ip
for round in 1 2; do
  run "$vandril" -s start || fail "-s start round $round exited $?"
done
for n in 0 1 2 3 4 5 6 7 8 9 10 11; do
  [ "$(rules root$n)" = 2 ] || fail "root$n: want 2 rules after two starts, have $(rules root$n)"
done
ipset list root0 | grep -qx '192.0.2.7' || fail "root0 lost its member"
[ "$(ipset list -n | grep -c '^root')" = 12 ] || fail "want the twelve sets root0..root11"

echo "+ $vandril -s list"
"$vandril" -s list >"$work/list.out" 2>"$work/list.err" || fail "-s list exited $?"
grep -q "match-set root5 src" "$work/list.out" || fail "-s list lacks the root5 rule"
iptables -L -v -n --line-numbers | cmp -s - "$work/list.out" || fail "-s list differs from the listing"

run "$vandril" -s stop || fail "-s stop exited $?"
for n in 0 1 2 3 4 5 6 7 8 9 10 11; do
  [ "$(rules root$n)" = 1 ] || fail "root$n: want 1 rule after one stop, have $(rules root$n)"
done

run iptables -F INPUT
run ipset destroy
[ "$failures" = 0 ] || exit 1
echo "ok"
