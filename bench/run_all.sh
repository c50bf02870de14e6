#!/usr/bin/env bash
# Runs every benchmark of a build folder and prints the medians and the ratios the project
# tracks. Usage: bench/run_all.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
out=$(mktemp -d)
echo "load before: $(uptime)"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "== $name"
  "$exe" --benchmark_report_aggregates_only=true --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json
done
echo "load after: $(uptime)"
if command -v python3 >/dev/null; then
  python3 "$(dirname "$0")/ratios.py" "$out"/*.json
fi
