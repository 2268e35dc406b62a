#!/usr/bin/env bash
# What a build costs, for two commits side by side.
#
#   bench/build_cost.sh OLD NEW [ROUNDS]     (ROUNDS defaults to 3)
#
# Each round builds OLD, then NEW (the order flips every round so neither
# always runs first), each from scratch in its own folder under
# ${VELKIN_COST_DIR:-/tmp/velkin-build-cost}, with the compiler cache off:
#   - clean build with tests: configure + build at -j${VELKIN_COST_JOBS:-4},
#     user+sys CPU of every process, in CPU-minutes;
#   - edit-rebuild: touch one analyser source (${VELKIN_COST_EDIT:-skewglass.cpp},
#     found by name under src/, so two commits may keep it in different
#     folders) and rebuild everything it affects, wall seconds;
#   - the build tree's size.
# Prints one line per build, then medians and NEW/OLD ratios. CPU time grows
# with the machine's load, so the load average is printed beside each build:
# compare figures taken in one run only.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,17p' "$0" >&2
  exit 2
fi
OLD=$1
NEW=$2
ROUNDS=${3:-3}
JOBS=${VELKIN_COST_JOBS:-4}
EDIT=${VELKIN_COST_EDIT:-skewglass.cpp}
WORK=${VELKIN_COST_DIR:-/tmp/velkin-build-cost}
REPO=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
export CCACHE_DISABLE=1

mkdir -p "$WORK"
RESULTS="$WORK/results.txt"
: >"$RESULTS"

# build_one LABEL COMMIT: one clean build and one edit-rebuild.
build_one() {
  local label=$1 commit=$2
  local src="$WORK/$label-src" bld="$WORK/$label-build"
  rm -rf "$src" "$bld"
  mkdir -p "$src"
  git -C "$REPO" archive "$commit" | tar -x -C "$src"
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f "%U %S" -o "$WORK/time.txt" \
    bash -c "cmake -S '$src' -B '$bld' -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null &&
             cmake --build '$bld' -j $JOBS >'$WORK/$label.log'"
  local cpu_min
  cpu_min=$(awk '{printf "%.2f", ($1 + $2) / 60}' "$WORK/time.txt")
  local size_mb
  size_mb=$(du -sm "$bld" | cut -f1)

  local edit
  edit=$(find "$src/src" -name "$(basename "$EDIT")" | head -n 1)
  [ -n "$edit" ] || { echo "build_cost: no $EDIT in $commit" >&2; exit 1; }
  touch "$edit"
  local t0 t1
  t0=$(date +%s.%N)
  cmake --build "$bld" -j $JOBS >"$WORK/$label-edit.log"
  t1=$(date +%s.%N)
  local edit_s
  edit_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  local load_after
  load_after=$(cut -d' ' -f1 /proc/loadavg)
  printf '%s %s clean_cpu_min=%s edit_wall_s=%s tree_mb=%s load=%s..%s\n' \
    "$label" "$commit" "$cpu_min" "$edit_s" "$size_mb" "$load" "$load_after" | tee -a "$RESULTS"
  rm -rf "$src" "$bld"
}

for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    build_one old "$OLD"
    build_one new "$NEW"
  else
    build_one new "$NEW"
    build_one old "$OLD"
  fi
done

# median LABEL FIELD
median() {
  grep "^$1 " "$RESULTS" | sed -n "s/.*$2=\([0-9.]*\).*/\1/p" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "medians over $ROUNDS round(s), -j$JOBS, compiler cache off:"
for field in clean_cpu_min edit_wall_s tree_mb; do
  o=$(median old $field)
  n=$(median new $field)
  printf '  %-14s old %8s  new %8s  ratio %s\n' "$field" "$o" "$n" "$(awk -v o="$o" -v n="$n" 'BEGIN { printf "%.2f", n / o }')"
done
