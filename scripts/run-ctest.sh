#!/usr/bin/env bash
# Runs CTest on the normal and the sanitizer tree (a server must be named by
# the PG* variables; scripts/with-pg.sh provides one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for kind in normal sanitize; do
  echo "=== ctest: $kind build"
  ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" || status=1
done
exit $status
