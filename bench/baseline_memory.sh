#!/usr/bin/env bash
# Peak memory and wall time of each baseline of `kelvora benchmark baseline` on a built
# benchmark folder, from a release build: one run per method, printed as a Markdown table.
# The baselines read the splits chunk by chunk, so their peak should not grow with the
# number of batches of a scale (the forest's training set is capped).
# Usage: [JOBS=4] bench/baseline_memory.sh BUILD_DIR BENCHMARK_DIR OUT_DIR [method...]
set -euo pipefail
build=${1:?release build folder}
folder=${2:?benchmark folder}
out=${3:?folder for the submissions}
shift 3
methods=("${@:-pca dpca mpca forest}")
mkdir -p "$out"
echo "| method | wall | peak memory (RSS) |"
echo "|---|---|---|"
for method in ${methods[@]}; do
  log="$out/$method.time"
  /usr/bin/time -v "$build/bin/kelvora" benchmark baseline "$folder" --method "$method" \
    --jobs "${JOBS:-4}" -o "$out/$method.csv" 2> "$log"
  wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}')
  rss=$(grep "Maximum resident set size" "$log" | awk '{printf "%.0f MB", $NF / 1024}')
  echo "| $method | $wall | $rss |"
done
