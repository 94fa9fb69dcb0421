#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Vandril and runs it with the given arguments.
# Example: sudo scripts/run.sh -i eth0
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
TARGET=vandril "$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/vandril" "$@"
