#!/usr/bin/env bash
# Times `pelk list` and `pelk doctor` on stores of 1,000 and 10,000 perches with hyperfine.
#
#   bench/store_scale.sh [path/to/pelk] [sizes...]     (defaults: build/default/src/pelk, 1000 10000)
#
# Each store: perch ids p00001..pNNNNN in key order A. Every other perch is live (its pid is this
# script's, which outlives every run); the rest alternate between a dead pid and no ready marker.
# Every tenth perch has two nested workers, w1 live and w2 an orphan (dead pid, no ready), and
# every perch holds two pending messages. doctor therefore finds problems and exits 1, which the
# timing ignores.
set -euo pipefail
cd "$(dirname "$0")/.."
pelk="$(realpath "${1:-build/default/src/pelk}")"
shift || true
sizes=("${@:-1000}")
[[ $# -gt 0 ]] || sizes=(1000 10000)
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pelk_store_scale.XXXXXX")"
trap 'rm -rf "$work"' EXIT

record() {  # id pid state
  printf '{"pelk_id":"%s","pid":%s,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"bench","state":"%s"}' "$1" "$2" "$3"
}

seed_perch() {  # dir id pid state ready(yes|no)
  mkdir -p "$1/inbox"
  record "$2" "$3" "$4" >"$1/info.json"
  [[ $5 == yes ]] && : >"$1/ready"
  printf 'one\n' >"$1/inbox/m1"
  printf 'two\n' >"$1/inbox/m2"
}

make_store() {  # root count
  local store="$1/pelkery" i id dir
  for ((i = 1; i <= $2; i++)); do
    printf -v id 'p%05d' "$i"
    dir="$store/$id"
    case $((i % 4)) in
      0 | 2) seed_perch "$dir" "$id" $$ listener yes ;;
      1) seed_perch "$dir" "$id" 999999 listener yes ;;
      3) seed_perch "$dir" "$id" $$ listener no ;;
    esac
    if ((i % 10 == 0)); then
      seed_perch "$dir/nested/$id-w1" "$id-w1" $$ working yes
      seed_perch "$dir/nested/$id-w2" "$id-w2" 4294967295 working no
    fi
  done
}

for n in "${sizes[@]}"; do
  root="$work/store$n"
  echo "== building a store of $n perches (+$((n / 10 * 2)) nested workers)" >&2
  make_store "$root" "$n"
  export QEV_HOME="$root"
  echo "live perches listed: $("$pelk" list 2>&1 | grep -c '^ACTIVE:')" >&2
  hyperfine -N --warmup 3 --min-runs 20 \
    -n "list ($n)" "$pelk list" \
    -n "list --all --verbose ($n)" "$pelk list --all --verbose" \
    -n "doctor ($n)" -i "$pelk doctor"
done
