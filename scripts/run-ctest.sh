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
  # A hung test (a lost lock wait, say) fails alone instead of stalling the run.
  ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" --timeout 300 || status=1
done
# A short, fixed fuzzing run of each parser (libFuzzer, sanitizer tree):
# kvx_fuzz_<name> with its seed corpus tests/fuzz/corpus/<name> and, when
# present, its dictionary tests/fuzz/<name>.dict.
for fuzz in "$root"/build/sanitize/tests/fuzz/kvx_fuzz_*; do
  [ -x "$fuzz" ] || continue
  name=${fuzz##*/kvx_fuzz_}
  seconds=${KVX_FUZZ_SECONDS:-15}
  echo "=== fuzz: $name, $seconds s"
  mkdir -p "$scratch/corpus-$name"
  args=(-max_total_time="$seconds" -print_final_stats=0)
  [ -f "$root/tests/fuzz/$name.dict" ] && args+=(-dict="$root/tests/fuzz/$name.dict")
  "$fuzz" "${args[@]}" "$scratch/corpus-$name" "$root/tests/fuzz/corpus/$name" \
    >"$scratch/fuzz-$name.log" 2>&1 || { tail -n 60 "$scratch/fuzz-$name.log"; status=1; }
  tail -n 1 "$scratch/fuzz-$name.log"
done
rm -f "/dev/shm${KVX_SHM_NAME}"
exit $status
