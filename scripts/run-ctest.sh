#!/usr/bin/env bash
# Runs CTest on the normal and the sanitizer tree (a server must be named by
# the PG* variables; scripts/with-pg.sh provides one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Keep the tests' registry, assertion file and load block out of the user's own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KVX_REGISTRY_ROOT="$scratch/registry" KVX_ASSERT_FILE="$scratch/dfassert.tra"
export KVX_SHM_NAME="/kvx_pg_test_$$"
status=0
for kind in normal sanitize; do
  echo "=== ctest: $kind build"
  ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" || status=1
done
# A short, fixed fuzzing run of the INI reader (libFuzzer, sanitizer tree).
fuzz="$root/build/sanitize/tests/fuzz/kvx_fuzz_ini"
if [ -x "$fuzz" ]; then
  echo "=== fuzz: INI reader, ${KVX_FUZZ_SECONDS:-20} s"
  mkdir -p "$scratch/ini-corpus"
  "$fuzz" -max_total_time="${KVX_FUZZ_SECONDS:-20}" -print_final_stats=0 \
    "$scratch/ini-corpus" "$root/tests/fuzz/corpus/ini" >"$scratch/fuzz.log" 2>&1 \
    || { cat "$scratch/fuzz.log"; status=1; }
  tail -n 1 "$scratch/fuzz.log"
fi
rm -f "/dev/shm${KVX_SHM_NAME}"
exit $status
