#!/usr/bin/env bash
# Every mx/mex function a plain plug-in leaves undefined must be exported by the installed
# GNU Octave (liboctinterp or liboctave), or Octave cannot load the plug-in; and each plug-in
# must export mexFunction. Usage: octave_symbols_test.sh PLAIN_DIR
# Exit 77 (skipped) when Octave is missing, except under CI, where that is a failure.
set -euo pipefail
plain_dir=$1

if ! command -v octave-cli >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then
    echo "octave-cli not found: required under CI (scripts/deps --test installs it)" >&2
    exit 1
  fi
  echo "octave-cli not found: Octave symbol test skipped" >&2
  exit 77
fi

libdir=$(octave-cli -q --norc --no-history --eval 'disp(__octave_config_info__("octlibdir"))' \
         </dev/null 2>/dev/null)
libraries=("$libdir"/liboctinterp.so.* "$libdir"/liboctave.so.*)
[[ -e "${libraries[0]}" ]] || { echo "no Octave libraries in '$libdir'" >&2; exit 1; }
exported=$(nm -D --defined-only "${libraries[@]}" 2>/dev/null | awk '{print $3}' | sort -u)

shopt -s nullglob
plugins=("$plain_dir"/*.mex)
if ((${#plugins[@]} == 0)); then
  echo "no plug-ins in $plain_dir" >&2
  exit 1
fi

status=0
for plugin in "${plugins[@]}"; do
  if ! nm -D --defined-only "$plugin" | awk '$2 == "T" {print $3}' | grep -qx mexFunction; then
    echo "$plugin: mexFunction is not exported" >&2
    status=1
  fi
  needed=$(nm -D --undefined-only "$plugin" | awk '{print $2}' | grep -E '^(mx|mex)[A-Z]' || true)
  missing=$(comm -23 <(sort -u <<<"$needed") <(echo "$exported"))
  if [[ -n "$missing" ]]; then
    echo "$plugin: not exported by Octave:" $missing >&2
    status=1
  else
    echo "$plugin: $(wc -w <<<"$needed") mx/mex functions, all exported by Octave"
  fi
done
exit $status
