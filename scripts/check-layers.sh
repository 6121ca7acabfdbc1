#!/usr/bin/env bash
# Checks that each folder of src/ includes only the layers it may use (itself
# and those below it), that the table model builds without libpq, and that
# only src/pg and the login that creates it name the PostgreSQL class.
#   scripts/check-layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/src"

# folder: the folders its files may include (besides itself and include/kvx)
declare -A allowed=(
  [platform]=""
  [automation]=""
  [runtime]="platform"
  [model]="runtime platform"
  [pg]="model runtime platform"
  [esql]="pg model runtime platform automation"
  [dbdk]="esql pg model runtime platform automation"
  [commands]="dbdk esql pg model runtime platform automation"
  [restructure]="dbdk esql pg model runtime platform automation"
  [module]="commands restructure dbdk esql pg model runtime platform automation"
)

failures=0
fail() { echo "layers: $*"; failures=$((failures + 1)); }

for dir in */; do
  dir=${dir%/}
  if [ -z "${allowed[$dir]+set}" ]; then
    fail "src/$dir has no place in the layer table of scripts/check-layers.sh"
    continue
  fi
  ok=" $dir ${allowed[$dir]} kvx "
  while IFS=: read -r file line target; do
    [[ $ok == *" $target "* ]] || fail "$file:$line includes $target/ (src/$dir may include: ${allowed[$dir]:-nothing below it})"
  done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z]+/' "$dir" \
             --include='*.h' --include='*.cpp' --include='*.hpp' |
           sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([a-z]+)\/$/:\1/' |
           awk -F: -v dirs="platform automation runtime model pg esql dbdk commands restructure module kvx" \
             'BEGIN { n = split(dirs, d, " "); for (i = 1; i <= n; i++) known[d[i]] = 1 } ($3 in known)')
done

# The table model and everything below it build without libpq.
while IFS= read -r hit; do
  fail "$hit: libpq header below the access layer"
done < <(grep -rnE '#[[:space:]]*include[[:space:]]*[<"](libpq-fe|libpq/|pgtypes)' model platform automation \
           --include='*.h' --include='*.cpp' || true)

# The PostgreSQL class is reached only through the database interface: only
# src/pg, the module and the login that creates it name it.
while IFS= read -r hit; do
  fail "$hit: names CPgSqlApi outside src/pg"
done < <(grep -rnw 'CPgSqlApi' --include='*.h' --include='*.cpp' . |
           grep -vE '^\./(pg|module)/|^\./dbdk/server_login\.cpp:' |
           sed -E 's#//.*$##' | grep -w 'CPgSqlApi' || true)

if [ "$failures" -ne 0 ]; then
  echo "layers: $failures violation(s)"
  exit 1
fi
echo "layers: every include stays within its layer"
