#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL 15 cluster: started in a
# temporary folder (as the postgres user, on loopback), PG* variables
# exported to the command, stopped and removed afterwards.
#   scripts/with-pg.sh COMMAND [ARGS...]
set -euo pipefail
if [ -n "${PGHOST:-}" ] && [ -n "${PGPORT:-}" ] && [ -z "${KVX_FORCE_NEW_PG:-}" ]; then
  exec "$@"   # a server is already named by the environment
fi
exec pg_virtualenv -t -v 15 -i '--encoding=UTF8 --locale=C.UTF-8' -- "$@"
