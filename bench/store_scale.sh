#!/usr/bin/env bash
# Times `pelk list` and `pelk doctor` on stores of 1,000 and 10,000 perches with hyperfine.
#
#   bench/store_scale.sh [path/to/pelk] [sizes...]     (defaults: build/default/src/pelk, 1000 10000)
#
# Each store comes from bench/make_store.sh (its header says what is in it); its live perches
# name this script's pid, which outlives every run. doctor finds problems there and exits 1, which
# the timing ignores.
set -euo pipefail
cd "$(dirname "$0")/.."
pelk="$(realpath "${1:-build/default/src/pelk}")"
shift || true
sizes=("${@:-1000}")
[[ $# -gt 0 ]] || sizes=(1000 10000)
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pelk_store_scale.XXXXXX")"
trap 'rm -rf "$work"' EXIT

for n in "${sizes[@]}"; do
  root="$work/store$n"
  echo "== building a store of $n perches (+$((n / 10 * 2)) nested workers)" >&2
  bench/make_store.sh "$root" "$n" $$
  export QEV_HOME="$root"
  echo "live perches listed: $("$pelk" list 2>&1 | grep -c '^ACTIVE:')" >&2
  hyperfine -N --warmup 3 --min-runs 20 \
    -n "list ($n)" "$pelk list" \
    -n "list --all --verbose ($n)" "$pelk list --all --verbose" \
    -n "doctor ($n)" -i "$pelk doctor"
done
