#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|sanitize] [target...]   (default normal, all targets;
#                                                    sanitize = clang, ASan + UBSan)
# Build trees: build/normal and build/sanitize under the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-normal}
shift $(( $# > 0 ? 1 : 0 ))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
dir="$root/build/$kind"
opts=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# The sanitizer tree is built with clang, whose libFuzzer also gives the
# fuzz targets there.
if [ "$kind" = sanitize ]; then
  opts=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVX_SANITIZE=ON
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kvx_pg-ccache}
# Paths hashed relative to the checkout, so that other checkouts of the tree
# (git worktrees) share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S "$root" -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" "${targets[@]}"
