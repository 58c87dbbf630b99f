#!/usr/bin/env bash
# Builds a perch store to time pelk against: bench/make_store.sh <state root> <count> <live pid>
#
# Perch ids p00001..pNNNNN. Every other perch is live: its record names <live pid>, which must
# outlive the runs (the caller's own pid, say); the rest alternate between a dead pid and no ready
# marker. Every tenth perch has two nested workers, w1 live and w2 an orphan (dead pid, no ready),
# and every perch holds two pending messages from "bench". doctor therefore finds problems and
# exits 1.
set -euo pipefail
if (($# != 3)); then
  echo "usage: $0 <state root> <count> <live pid>" >&2
  exit 2
fi
store="$1/pelkery" count="$2" live="$3"

dirs=() ids=() pids=() states=() ready=()
perch() {  # dir id pid state ready(yes|no)
  dirs+=("$1") ids+=("$2") pids+=("$3") states+=("$4") ready+=("$5")
}
for ((i = 1; i <= count; i++)); do
  printf -v id 'p%05d' "$i"
  dir="$store/$id"
  case $((i % 4)) in
    0 | 2) perch "$dir" "$id" "$live" listener yes ;;
    1) perch "$dir" "$id" 999999 listener yes ;;
    3) perch "$dir" "$id" "$live" listener no ;;
  esac
  if ((i % 10 == 0)); then
    perch "$dir/nested/$id-w1" "$id-w1" "$live" working yes
    perch "$dir/nested/$id-w2" "$id-w2" 4294967295 working no
  fi
done

# One mkdir for every directory; the files are written by the shell itself, not a process each.
printf '%s/inbox\0' "${dirs[@]}" | xargs -0 mkdir -p
for i in "${!dirs[@]}"; do
  dir="${dirs[i]}"
  printf '{"pelk_id":"%s","pid":%s,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"bench","state":"%s"}' \
    "${ids[i]}" "${pids[i]}" "${states[i]}" >"$dir/info.json"
  if [[ ${ready[i]} == yes ]]; then : >"$dir/ready"; fi
  printf '{"from":"bench","sent":"2026-01-01T00:00:00Z"}\none\n' >"$dir/inbox/00000000000000000001.1.00000001.msg"
  printf '{"from":"bench","sent":"2026-01-01T00:00:00Z"}\ntwo\n' >"$dir/inbox/00000000000000000002.1.00000002.msg"
done
