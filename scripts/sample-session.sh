#!/usr/bin/env bash
# The sample DataFlex-style session of the main job; run it under
# scripts/with-pg.sh, which names a throwaway server in the PG* variables.
# Creates a small RECNUM table, points the driver's saved connection at the
# server's port (in a private key store) and runs the test host on it.
#   scripts/sample-session.sh KVXHOST MODULE
set -euo pipefail
host=$1 module=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

psql -q -v ON_ERROR_STOP=1 <<'SQL'
drop table if exists public.kvx_sample;
create table public.kvx_sample (
    recnum serial4 not null,
    name varchar(30) not null default '',
    city varchar(20) not null default '',
    amount numeric(10,2) not null default 0);
create unique index kvx_sample_recnum on public.kvx_sample (recnum);
create unique index kvx_sample_name on public.kvx_sample (name, recnum);
insert into public.kvx_sample (name, city, amount) values
    ('Oakley', 'Leeds', 120.50), ('Brandt', 'Bremen', 80.00), ('Ng', 'Penang', 15.25),
    ('Alvarez', 'Quito', 999.99), ('Moreau', 'Lyon', 42.00);
SQL

# The driver takes its port from the saved connection.
key="$scratch/registry/HKCU/SOFTWARE/Orvane Labs/Korvex-Unicode/v17/PostgreSQL Driver/SavedConnection0"
mkdir -p "$key"
printf 'REG_DWORD\n%s\n' "${PGPORT:-5432}" > "$key/Port"
export KVX_REGISTRY_ROOT="$scratch/registry" KVX_SHM_NAME="/kvx_pg_sample_$$"
"$host" "$module"
rm -f "/dev/shm${KVX_SHM_NAME}"
