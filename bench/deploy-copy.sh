#!/usr/bin/env bash
# Sanity check of kvxdeploy's copy speed: a 200 MB tree copied by the
# deployer against `cp -a` of the same tree; best of three runs each.
#   bench/deploy-copy.sh [path to kvxdeploy]   (default build/normal/deploy/kvxdeploy)
# Fails when the deployer takes more than 1.2 times as long as cp -a.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/normal/deploy/kvxdeploy}
[ -x "$exe" ] || { echo "no kvxdeploy at $exe (run scripts/build.sh normal)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/kvxdeploy"
src="$work/files/x64/unicode"
mkdir -p "$src"
echo driver >"$src/kvx_pg.so"
# 200 MB: a few large files and many small ones in nested folders.
for i in 1 2 3 4; do head -c 40M /dev/urandom >"$src/big$i.bin"; done
for d in $(seq 1 20); do
  mkdir -p "$src/dir$d/sub"
  for f in $(seq 1 50); do head -c 16K /dev/urandom >"$src/dir$d/sub/f$f.dat"; done
done
sync

now() { date +%s.%N; }
best_cp=999999 best_kvx=999999
for run in 1 2 3; do
  rm -rf "$work/t-cp" "$work/t-kvx"; mkdir "$work/t-kvx"
  t0=$(now); cp -a "$src" "$work/t-cp"; t1=$(now)
  "$work/kvxdeploy" -edition unicode -target "$work/t-kvx" >/dev/null; t2=$(now)
  best_cp=$(awk -v a="$t0" -v b="$t1" -v m="$best_cp" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  best_kvx=$(awk -v a="$t1" -v b="$t2" -v m="$best_kvx" 'BEGIN { d = b - a; print (d < m ? d : m) }')
done
diff -r "$src" "$work/t-kvx" >/dev/null || { echo "copies differ" >&2; exit 1; }
ratio=$(awk -v k="$best_kvx" -v c="$best_cp" 'BEGIN { print k / c }')
printf 'cp -a: %.3f s   kvxdeploy: %.3f s   ratio: %.2f\n' "$best_cp" "$best_kvx" "$ratio"
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.2) }'; then
  echo "kvxdeploy is slower than 1.2 x cp -a" >&2
  exit 1
fi
