#!/usr/bin/env bash
# Lays out a kvxdeploy kit in a folder: the program, and for each edition it
# deploys, files/x64/<edition>/ with the module kvx_pg.so (the loader), the
# driver kvx_pg_driver.so and, beside them, what the driver loads:
# libkvx_automation.so and the libraries the two name (minus the C and C++
# runtime), each with the libraries of its own package that it needs (ICU's
# data library). Each of them finds the others there by its run path
# ($ORIGIN), set on the copies: a library that came without one would look
# in the system's folders only (ICU's common library for its data library,
# say), which a machine without the build's libraries does not have. The
# loader keeps none: it loads the driver from that folder only when no other
# user can write it.
#   scripts/make-kit.sh <folder> [build tree]   (default build/normal, built first)
# Then: <folder>/kvxdeploy -edition unicode -target <application folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 <folder> [build tree]" >&2
  exit 2
fi
kit=$1
if [ $# -eq 2 ]; then
  build=$(cd "$2" && pwd)
else
  build="$root/build/normal"
  "$root/scripts/build.sh" normal kvxdeploy kvx_pg kvx_pg_driver
fi
loader="$build/kvx_pg.so"
module="$build/kvx_pg_driver.so"
automation="$build/libkvx_automation.so"
program="$build/deploy/kvxdeploy"
for f in "$loader" "$module" "$automation" "$program"; do
  [ -f "$f" ] || { echo "missing $f (build the tree first)" >&2; exit 1; }
done
command -v patchelf >/dev/null || { echo "patchelf is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

# The x64 tool deploys the unicode edition only (classic is an x86 edition).
editions=(unicode)

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
runtime() { [[ $1 =~ ^(libc|libm|libdl|libpthread|librt|libstdc\+\+|libgcc_s|ld-linux.*)\.so ]]; }
# Where the loader finds each library of the module, and (on Debian) the
# package each one comes from; looked up once for all of them.
declare -A path_of package_of
while read -r name _ path _; do
  [[ $path == /* ]] && path_of[$name]=$path
done < <(ldd "$module")
if command -v dpkg-query >/dev/null; then
  real=()
  for p in "${path_of[@]}"; do real+=("$(readlink -f "$p")"); done
  while IFS= read -r line; do
    package_of[${line#*: }]=${line%%:*}
  done < <(dpkg-query -S "${real[@]}" 2>/dev/null || true)
fi
package() { echo "${package_of[$(readlink -f "$1")]:-}"; }

libraries=()
for name in $( (needed "$module"; needed "$automation") | sort -u); do
  runtime "$name" && continue
  [ "$name" = libkvx_automation.so ] && continue
  path=${path_of[$name]:-}
  [ -n "$path" ] || { echo "the module's $name is not found" >&2; exit 1; }
  libraries+=("$path")
  own=$(package "$path")
  [ -n "$own" ] || continue
  for inner in $(needed "$path"); do
    runtime "$inner" && continue
    inner_path=${path_of[$inner]:-}
    [ -n "$inner_path" ] && [ "$(package "$inner_path")" = "$own" ] && libraries+=("$inner_path")
  done
done


mkdir -p "$kit"
install -m 0755 "$program" "$kit/kvxdeploy"
for edition in "${editions[@]}"; do
  dir="$kit/files/x64/$edition"
  mkdir -p "$dir"
  install -m 0644 "$module" "$dir/kvx_pg_driver.so"
  install -m 0644 "$automation" "$dir/libkvx_automation.so"
  for lib in "${libraries[@]}"; do
    # Under its soname, the name the loader asks for.
    install -m 0644 "$(readlink -f "$lib")" "$dir/$(basename "$lib")"
  done
  for lib in "$dir"/*.so*; do
    patchelf --set-rpath '$ORIGIN' "$lib"
  done
  install -m 0644 "$loader" "$dir/kvx_pg.so"
done
echo "kit in $kit: $kit/kvxdeploy -edition unicode -target <application folder>"
