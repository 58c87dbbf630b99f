#!/usr/bin/env bash
# A soak of the bridge, run by hand (it takes minutes, so ctest does not): machines a and b, each
# with its bridge, on one nats-server that is stopped and started again every few seconds while
# alice@a and bob@b send to each other without a pause. It stops at the first bridge that dies
# (with core dumps allowed, the core tells why) or after the given number of restarts, then waits
# for the outboxes to empty and checks that each message arrived once and in its sender's order.
# usage: tests/bridge/soak.sh [restarts] [pelk]   (default: 40, build/default/src/pelk)
set -u
restarts=${1:-40}
pelk=$(realpath "${2:-build/default/src/pelk}")
dir=$(mktemp -d /tmp/pelk-soak.XXXXXX)
ulimit -c unlimited 2>/dev/null
port=$((20000 + RANDOM % 30000))
printf 'listen: 127.0.0.1:%s\njetstream { store_dir: "%s/js" }\n' "$port" "$dir" >"$dir/server.conf"
at() { local machine=$1; shift; HOME="$dir/$machine" QEV_HOME="$dir/$machine/.qev" "$@"; }
start_server() {
  nats-server -c "$dir/server.conf" >>"$dir/server.log" 2>&1 &
  server=$!
  for _ in $(seq 50); do grep -q "Server is ready" "$dir/server.log" && return; sleep 0.1; done
}
pids=()
finish() { kill "${pids[@]}" "$server" 2>/dev/null; wait 2>/dev/null; echo "logs and stores: $dir"; exit "$1"; }

start_server
for machine in a b; do
  mkdir -p "$dir/$machine/.qev"
  echo '{"retry_max_seconds":1,"presence_ttl_seconds":3}' >"$dir/$machine/.qev/bridge.json"
done
at a "$pelk" setup alice >/dev/null 2>&1 && at b "$pelk" setup bob >/dev/null 2>&1 || finish 1
for machine in a b; do
  at "$machine" "$pelk" bridge --machine "$machine" --server "nats://127.0.0.1:$port" >>"$dir/$machine.log" 2>&1 &
  pids+=($!)
done
bridges=("${pids[@]}")
sleep 3
(
  # A number is used again when its send failed, so that the numbers sent have no gaps.
  from_a=0 from_b=0
  until [ -e "$dir/stop" ]; do
    at a "$pelk" send bob@b alice <<<"a $from_a" >/dev/null 2>&1 && from_a=$((from_a + 1))
    at b "$pelk" send alice@a bob <<<"b $from_b" >/dev/null 2>&1 && from_b=$((from_b + 1))
  done
) &
sender=$!
pids+=("$sender")

for ((restart = 1; restart <= restarts; restart++)); do
  sleep $((RANDOM % 4 + 2))
  kill -TERM "$server"; wait "$server"
  sleep $((RANDOM % 6 + 1))
  start_server
  for bridge in "${bridges[@]}"; do
    if ! kill -0 "$bridge" 2>/dev/null; then
      wait "$bridge"
      echo "restart $restart: the bridge $bridge died (exit $?); its log:"; tail -n 5 "$dir"/[ab].log
      finish 1
    fi
  done
  echo "restart $restart: both bridges run"
done
touch "$dir/stop"; wait "$sender"

# Each sender's messages, in the order they were sent: wait for the outboxes, then tally.
for _ in $(seq 120); do
  [ -z "$(ls "$dir/a/.qev/outbox/new" "$dir/b/.qev/outbox/new" 2>/dev/null)" ] && break
  sleep 1
done
sleep 3
status=0
for inbox in "$dir/b/.qev/pelkery/bob/inbox" "$dir/a/.qev/pelkery/alice/inbox"; do
  # Arrival order is name order; a message's body is the line after its header.
  for file in $(ls "$inbox" | sort); do sed -n 2p "$inbox/$file"; done | awk -v inbox="$inbox" '
    { if ($2 == next_one) next_one++; else if ($2 < next_one) repeated++; else { missing += $2 - next_one; next_one = $2 + 1 } }
    END { printf "%s: %d messages, %d missing, %d repeated or out of order\n", inbox, next_one, missing, repeated
          exit (missing + repeated > 0) }' || status=1
done
finish "$status"
