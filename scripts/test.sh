#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Vandril and runs every test.
# Scenario tests need root (network namespaces, ipset, iptables); without it
# they report themselves skipped. Arguments are passed on to ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
