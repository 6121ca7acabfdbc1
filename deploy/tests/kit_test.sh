#!/usr/bin/env bash
# The kit command end to end: scripts/make-kit.sh lays out a kit from a
# build tree, an unattended deployment from that kit puts the driver and
# what it loads into an application folder, and the test host loads the
# deployed driver and runs a session on it, with the system's copies of every
# library the kit ships hidden, as on a machine that never had them.
#   kit_test.sh <source tree> <build tree>
# The session needs a server named by the PG* variables (scripts/with-pg.sh).
# Hiding the system's libraries needs root and unshare (a private mount
# namespace); without them that part is skipped with a message.
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${PGHOST:-}" ] && [ -n "${PGPORT:-}" ] ||
  fail "no server: run under scripts/with-pg.sh, which names a throwaway PostgreSQL in the PG* variables"
host="$build/host/kvxhost"
[ -x "$host" ] || fail "no test host at $host"

"$src/scripts/make-kit.sh" "$work/kit" "$build" >/dev/null
files="$work/kit/files/x64/unicode"
for f in kvx_pg.so kvx_pg_driver.so libkvx_automation.so libpq.so.5; do
  [ -f "$files/$f" ] || fail "the kit has no $f"
done
# The loader searches no folder before it has looked at it: no run path.
readelf -d "$files/kvx_pg.so" | grep -Eq "RUNPATH|RPATH" && fail "the loader has a run path"
[ -x "$work/kit/kvxdeploy" ] || fail "the kit has no program"

mkdir "$work/app"
app="$work/app"
out=$("$work/kit/kvxdeploy" -edition unicode -target "$app" </dev/null) || fail "deployment status $?"
[ "$out" = "Deployment Ready" ] || fail "output: $out"
diff -r "$files" "$app" || fail "the application folder differs from the kit"

shipped=()
for f in "$app"/*.so*; do shipped+=("$(basename "$f")"); done

# A small table of its own for the session, made while psql still has its
# libpq; the driver takes the server's port from its saved connection.
table="kvx_kit_$$_$RANDOM"
psql -q -v ON_ERROR_STOP=1 <<SQL
create table public.$table (
    recnum serial4 not null,
    name varchar(30) not null default '',
    city varchar(20) not null default '',
    amount numeric(10,2) not null default 0);
create unique index ${table}_recnum on public.$table (recnum);
create unique index ${table}_name on public.$table (name, recnum);
insert into public.$table (name, city, amount) values ('Oakley', 'Leeds', 120.50), ('Ng', 'Penang', 15.25);
SQL
cleanup() { psql -q -c "drop table if exists public.$table" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
key="$work/registry/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0"
mkdir -p "$key"
printf 'REG_DWORD\n%s\n' "$PGPORT" >"$key/Port"

# The checks that run where the system's copies may be hidden: every shipped
# library finds what it needs in the application folder, and the test host
# loads the deployed driver, which loads its libraries from there too, and
# reads the table.
cat >"$work/check.sh" <<'CHECK'
set -euo pipefail
app=$1 host=$2 table=$3
shift 3
fail() { echo "FAIL: $*" >&2; exit 1; }
for lib in "$@"; do
  deps=$(ldd "$app/$lib") || fail "ldd $lib: $deps"
  grep -q "not found" <<<"$deps" && fail "$lib: unresolved: $deps"
  for other in "$@"; do
    line=$(grep -F "	$other => " <<<"$deps" || true)
    [ -z "$line" ] || grep -qF "$other => $app/$other " <<<"$line" || fail "$lib takes $other from elsewhere: $line"
  done
done
out=$(KVX_SAMPLE_TABLE=$table "$host" "$app/kvx_pg.so" 2>&1) || fail "test host status $?: $out"
grep -q "driver state created" <<<"$out" || fail "no login: $out"
grep -Eq "^ +error [0-9]+:" <<<"$out" && fail "the session raised errors: $out"
grep -Eq "^found +recnum 2: \[Ng +\] \[Penang +\] \[15.25\]" <<<"$out" || fail "the table was not read: $out"
grep -Eq "^ +2 rows;" <<<"$out" || fail "the table was not read whole: $out"
for dll in libicuuc.so.72 libpq.so.5 libpgtypes.so.3; do
  grep -qF "Loading the dependency DLL: $app/$dll" <<<"$out" || fail "$dll not loaded from the application folder: $out"
done
CHECK

export KVX_REGISTRY_ROOT="$work/registry" KVX_SHM_NAME="/kvx_pg_kit_$$" KVX_ASSERT_FILE="$work/dfassert.tra"
unset LD_LIBRARY_PATH KVX_DEPENDENCY_DIR
# The test host may itself link the automation library (the sanitizer build
# does), found through its run path in the build tree; a copy of it takes
# the deployed one instead, which must then find ICU beside it.
cp "$host" "$work/kvxhost"
patchelf --set-rpath "$app" "$work/kvxhost"
check=(bash "$work/check.sh" "$app" "$work/kvxhost" "$table" "${shipped[@]}")

# Every copy the system has of a shipped library: the loader's cache and the
# usual folders, each file behind its links.
system_copies() {
  local name
  for name in "${shipped[@]}"; do
    ldconfig -p | awk -v n="$name" '$1 == n { print $NF }'
    find /lib /lib64 /usr/lib /usr/lib64 /usr/local/lib -maxdepth 2 -name "$name*" 2>/dev/null || true
  done | while read -r p; do readlink -f "$p"; done | sort -u
}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the session with the system's libraries hidden needs root; it runs with them in place"
  "${check[@]}"
elif ! unshare -m true 2>/dev/null; then
  echo "SKIP: unshare cannot make a private mount namespace here; the session runs with the system's libraries in place"
  "${check[@]}"
else
  : >"$work/empty"
  mapfile -t hidden < <(system_copies)
  [ ${#hidden[@]} -gt 0 ] || fail "no system copy of the shipped libraries found to hide"
  # Each system copy becomes an empty file, in this namespace only.
  unshare -m --propagation private bash -c '
    set -euo pipefail
    empty=$1; shift
    while [ "$1" != -- ]; do
      mount --bind "$empty" "$1"
      [ ! -s "$1" ] || { echo "FAIL: $1 is still there" >&2; exit 1; }
      shift
    done
    shift
    "$@"' hide "$work/empty" "${hidden[@]}" -- "${check[@]}" || fail "with the system's libraries hidden (${hidden[*]})"
fi
rm -f "/dev/shm$KVX_SHM_NAME"
echo "ok: kit"
