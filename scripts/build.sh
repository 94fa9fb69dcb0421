#!/usr/bin/env bash
# Builds Vandril into build/ (build/vandril is the executable).
# Usage: scripts/build.sh [BUILD_DIR [extra cmake arguments...]]
# TARGET=name builds that target alone (default: everything).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-g++-12}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${TARGET:+--target "$TARGET"}
