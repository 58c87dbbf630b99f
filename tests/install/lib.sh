# Sourced by the install tests: a scratch directory removed on exit, and checks that name what
# they expected when they fail (every failure is reported; the script exits 1 at the end).
set -uo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq <what> <expected> <actual>
expect_eq() {
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# Ends the test with the verdict.
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# A pelk run against a fresh state root below the scratch directory: run_pelk <pelk> <args...>
run_pelk() {
  env -u PELK_SESSION_ID -u PELK_PARENT_ID QEV_HOME="$scratch/state" HOME="$scratch" "$@"
}

# The round trip a packaged pelk must make: set up a perch, send to it, hand the message out.
# smoke_test <pelk>
smoke_test() {
  local pelk=$1 out
  rm -rf "$scratch/state"
  out=$(run_pelk "$pelk" setup owl 2>&1) || fail "$pelk setup owl: $out"
  expect_eq "pelk setup owl" "READY:owl" "$out"
  out=$(printf 'hello' | run_pelk "$pelk" send owl bird 2>&1) || fail "$pelk send owl bird: $out"
  # A note may follow the marker: the sender has no perch of its own.
  expect_eq "pelk send owl bird" "SENT:owl" "${out%%$'\n'*}"
  out=$(run_pelk "$pelk" poll owl --once 2>/dev/null) || fail "$pelk poll owl --once failed"
  expect_eq "pelk poll owl --once" $'__REPLY_TO__:bird\nhello' "$out"
  out=$(run_pelk "$pelk" list --all 2>&1) || fail "$pelk list --all failed"
  expect_eq "pelk list --all" "OFFLINE:owl" "$out"
}
