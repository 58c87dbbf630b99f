#!/usr/bin/env bash
# The man pages render without a warning, and name every command and option that pelk and
# native_pelk know, so that a new one cannot be left out.
#   man_pages_test.sh <pelk> <native_pelk> <pages dir> <version>
. "$(dirname "$0")/lib.sh"
pelk=$1 native_pelk=$2 pages=$3 version=$4

# Plain text, one long line per paragraph and no hyphenation, so a name is never broken.
render() {
  groff -man -Tascii -P -cbou -rHY=0 -rLL=1000n "$1" 2>&1
}

for page in pelk native_pelk; do
  file="$pages/$page.1"
  warnings=$(groff -man -ww -z "$file" 2>&1)
  expect_eq "groff warnings of $page.1" "" "$warnings"
  shown=$(MANWIDTH=80 MANPAGER=cat man -l "$file" 2>&1) || fail "man -l $page.1: $shown"
  [[ $shown == *NAME*SYNOPSIS*DESCRIPTION*"EXIT STATUS"* ]] || fail "man -l $page.1 lacks its sections: $shown"
  [[ $shown == *"pelk $version"* ]] || fail "$page.1 does not name version $version"
done

text=$(render "$pages/pelk.1")
listing=$("$pelk" --list-commands) || fail "pelk --list-commands failed"
[[ -n $listing ]] || fail "pelk --list-commands listed nothing"
while IFS= read -r line; do
  path="" options=()
  for word in $line; do
    if [[ $word == -* ]]; then options+=("$word"); else path+="${path:+ }$word"; fi
  done
  # Under COMMANDS each command starts its own paragraph; its options appear in it.
  paragraph=$(grep -E "^ +$path( |$)" <<<"$text" | head -1)
  [[ -n $paragraph ]] || fail "pelk.1 has no paragraph for the command '$path'"
  for option in "${options[@]}"; do
    [[ $text == *"$option"* ]] || fail "pelk.1 does not mention $option of '$path'"
  done
done <<<"$listing"
for section in MARKERS ENVIRONMENT FILES; do
  grep -q "^$section" <<<"$text" || fail "pelk.1 has no $section section"
done
for variable in QEV_HOME HOME PELK_SESSION_ID PELK_PARENT_ID; do
  grep -qE "^ *$variable( |$)" <<<"$text" || fail "pelk.1 does not describe $variable under ENVIRONMENT"
done

text=$(render "$pages/native_pelk.1")
help=$("$native_pelk" --help) || fail "native_pelk --help failed"
for option in $(grep -oE '^ +(-[a-z], )?--[a-z-]+' <<<"$help" | tr -d ','); do
  [[ $text == *"$option"* ]] || fail "native_pelk.1 does not mention $option"
done
finish
