#!/usr/bin/env bash
# The kit command end to end: scripts/make-kit.sh lays out a kit from a
# build tree, and an unattended deployment from that kit puts the driver and
# what it loads into an application folder, where the module finds them.
#   kit_test.sh <source tree> <build tree>
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/scripts/make-kit.sh" "$work/kit" "$build" >/dev/null
files="$work/kit/files/x64/unicode"
for f in kvx_pg.so libkvx_automation.so libpq.so.5; do
  [ -f "$files/$f" ] || fail "the kit has no $f"
done
[ -x "$work/kit/kvxdeploy" ] || fail "the kit has no program"

mkdir "$work/app"
out=$("$work/kit/kvxdeploy" -edition unicode -target "$work/app" </dev/null) || fail "deployment status $?"
[ "$out" = "Deployment Ready" ] || fail "output: $out"
diff -r "$files" "$work/app" || fail "the application folder differs from the kit"

# The deployed module loads its libraries from its own folder.
deps=$(env -u LD_LIBRARY_PATH ldd "$work/app/kvx_pg.so")
grep -q "not found" <<<"$deps" && fail "unresolved: $deps"
grep -qF "libkvx_automation.so => $work/app/libkvx_automation.so" <<<"$deps" || fail "automation from elsewhere: $deps"
grep -qF "libpq.so.5 => $work/app/libpq.so.5" <<<"$deps" || fail "libpq from elsewhere: $deps"
echo "ok: kit"
