#!/usr/bin/env bash
# Alternated runs of the per-call log benchmark: our build with the extras as a braced list and
# filled by `emplace`, spdlog's asynchronous logger and, when OLD_BUILD names another build
# directory, that build's figures (both forms), one process per run.
# Prints every run and then the lowest run median of each side at each thread count, with the
# machine's load before and after (compare on a quiet machine: spdlog's runs are bimodal).
#
#   bash bench/quennet_compare.sh [RUNS] [THREADS...]        # default: 5 runs, 1 and 8 threads
#   OLD_BUILD=/path/to/other/build bash bench/quennet_compare.sh
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NEW="${NEW_BUILD:-$ROOT/build}/bench/quennet_call_bench"
OLD="${OLD_BUILD:+$OLD_BUILD/bench/quennet_call_bench}"
RUNS="${1:-5}"
shift || true
THREADS=("${@:-1}")
[ $# -eq 0 ] && THREADS=(1 8)

sides=("new:$NEW quennet" "emplace:$NEW quennet-emplace" "spdlog:$NEW spdlog")
[ -n "$OLD" ] && sides+=("old:$OLD quennet" "old-emplace:$OLD quennet-emplace")

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A best
for t in "${THREADS[@]}"; do
  for ((r = 1; r <= RUNS; r++)); do
    for side in "${sides[@]}"; do
      name=${side%%:*}
      read -r program which <<<"${side#*:}"
      line=$("$program" "$which" "$t")
      median=$(sed -n 's/.*median_ns=\([0-9]*\).*/\1/p' <<<"$line")
      echo "threads=$t run=$r $name: $line"
      key="$name/$t"
      if [ -z "${best[$key]:-}" ] || [ "$median" -lt "${best[$key]}" ]; then best[$key]=$median; fi
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "lowest run medians (ns):"
for t in "${THREADS[@]}"; do
  row="threads=$t"
  for side in "${sides[@]}"; do
    name=${side%%:*}
    row+=" $name=${best[$name/$t]}"
  done
  ratio=$(awk -v a="${best[new/$t]}" -v b="${best[spdlog/$t]}" 'BEGIN { printf "%.2f", a / b }')
  ratio_emplace=$(awk -v a="${best[emplace/$t]}" -v b="${best[spdlog/$t]}" \
    'BEGIN { printf "%.2f", a / b }')
  echo "$row new/spdlog=$ratio emplace/spdlog=$ratio_emplace"
done
