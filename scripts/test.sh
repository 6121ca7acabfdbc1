#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal and the
# sanitizer (ASan + UBSan) trees, starts a throwaway PostgreSQL 15 and runs
# CTest on both trees. Any failure or sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
"$root/scripts/build.sh" sanitize
"$root/scripts/with-pg.sh" "$root/scripts/run-ctest.sh"
