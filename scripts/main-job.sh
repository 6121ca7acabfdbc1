#!/usr/bin/env bash
# The main job: build, start a throwaway PostgreSQL 15 and run a sample
# DataFlex-style session through the test host, printing what it did and
# the driver's trace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
"$root/scripts/with-pg.sh" "$root/scripts/sample-session.sh" "$root/build/normal/host/kvxhost" "$root/build/normal/kvx_pg.so"
