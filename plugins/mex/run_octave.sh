#!/usr/bin/env bash
# Runs one Octave test script with the plain plug-ins and the shared test helpers of this
# folder (expect_error.m) on the path.
# Usage: run_octave.sh PLAIN_DIR SCRIPT
# Exit 77 (skipped) when octave-cli is missing, except under CI, where that is a failure.
set -euo pipefail
plain_dir=$1
script=$2
if ! command -v octave-cli >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then
    echo "octave-cli not found: required under CI (scripts/deps --test installs it)" >&2
    exit 1
  fi
  echo "octave-cli not found: Octave test skipped" >&2
  exit 77
fi
helpers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec octave-cli -q --no-history --norc --no-window-system --path "$plain_dir" \
  --path "$helpers_dir" "$script"
