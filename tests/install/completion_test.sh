#!/usr/bin/env bash
# The bash completion offers pelk's commands, their options and the perch ids in the store.
#   completion_test.sh <pelk> <completion script>
. "$(dirname "$0")/lib.sh"
pelk=$1
. "$2"

export QEV_HOME="$scratch/state" HOME="$scratch"
unset PELK_SESSION_ID PELK_PARENT_ID
for id in owl owlet bird; do "$pelk" setup "$id" 2>/dev/null || fail "pelk setup $id"; done
PELK_PARENT_ID=owl "$pelk" hook-subagent-start <<<'{"session_id":"s1","agent_id":"a"}' >/dev/null 2>&1 ||
  fail "pelk hook-subagent-start"

# The candidates for the last word of `pelk <words...>`, sorted, on one line.
complete_line() {
  COMP_WORDS=("$pelk" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pelk
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

commands=$("$pelk" --list-commands | grep -v '^[^ -]* [^-]' | cut -d' ' -f1 | sort | xargs)
[[ $commands == *deliver* && $commands == *doctor* ]] || fail "pelk --list-commands lacks commands: $commands"
ids="bird owl owl-w1 owlet"
cases=(
  "|$commands"
  "de|deliver"
  "-|--help --version"
  "live |budget commune directive psyche-download run signoff start status"
  "live sign|signoff"
  "list --|--all --help --json --remote --verbose"
  "send --d|--deferred"
  "doctor --|--fix --help"
  "deliver |$ids"
  "deliver ow|owl owl-w1 owlet"
  "deliver owl b|bird"
  "deliver owl bird |"
  "send bob @ laptop |$ids"
  "reply bob @ laptop o|owl owl-w1 owlet"
  "send bob @ o|"
  "send --deferred owl |$ids"
  "poll |$ids"
  "poll owl |"
  "live commune o|owl owl-w1 owlet"
  "live start |$ids"
  "live start --p|--period"
  "live start --b|--budget-day --budget-hour"
  "live budget |$ids"
  "live budget --|--budget-day --budget-hour --help --turns-hour"
  "live status o|owl owl-w1 owlet"
  "live signoff |bird false owl owl-w1 owlet true"
  "live signoff false b|bird"
  "doctor |"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  read -ra words <<<"$line"
  [[ $line == *" " || -z $line ]] && words+=("")
  expect_eq "completion of 'pelk $line'" "${c#*|}" "$(complete_line "${words[@]}")"
done

# A state root that does not exist yet offers no ids and creates nothing.
expect_eq "ids of an empty state root" "" "$(QEV_HOME="$scratch/none" complete_line poll "")"
[[ ! -e $scratch/none ]] || fail "completing created the state root"
finish
