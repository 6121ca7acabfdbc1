#!/usr/bin/env bash
# Builds the release tree and runs the find benchmark (driver against raw
# libpq) on a throwaway PostgreSQL 15. Not part of the tests or CI.
#   scripts/bench.sh [rows]        (default 100000)
#   KVX_BENCH_BUILD_DIR            release tree (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KVX_BENCH_BUILD_DIR:-$root/build/release}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kvx_pg-ccache}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target kvx_bench
# A fresh server of its own, whatever the environment names.
KVX_FORCE_NEW_PG=1 "$root/scripts/with-pg.sh" "$dir/bench/kvx_bench" "$@"
