#!/bin/bash
# Runs one command inside a network namespace of its own: in_netns.sh TAG CMD...
# The namespace is named after TAG and this script's pid, so parallel runs never
# meet, and it is deleted on every way out. Sets and rules live per namespace,
# so the host's firewall is never touched. Exits 77 when it cannot run here.
set -u
tag=$1
shift
if [ "$(id -u)" != 0 ]; then
  echo "skip: needs root"
  exit 77
fi
for tool in ip ipset iptables; do
  if ! command -v "$tool" >/dev/null; then
    echo "skip: $tool not installed"
    exit 77
  fi
done
ns="vdl-$tag-$$"
cleanup() {
  echo "+ ip netns del $ns"
  ip netns del "$ns"
}
echo "+ ip netns add $ns"
if ! ip netns add "$ns"; then
  echo "skip: cannot create a network namespace"
  exit 77
fi
trap cleanup EXIT
echo "+ ip netns exec $ns $*"
VDL_TEST_NETNS=$ns ip netns exec "$ns" "$@"
