#!/usr/bin/env bash
# cmake --install lays out pelk, its plugin, the man pages and the bash completion, and nothing
# of the test tools; the installed pelk works.
#   layout_test.sh <build dir> <source dir> <version>
. "$(dirname "$0")/lib.sh"
build=$1 source=$2 version=$3
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || fail "cmake --install: $(cat "$scratch/install.log")"

expected=(
  bin/pelk
  share/man/man1/pelk.1
  share/man/man1/native_pelk.1
  share/bash-completion/completions/pelk
  share/doc/pelk/copyright
)
# With libnats the bridge's program and its systemd unit come along.
if [[ -e $build/src/pelk-bridge ]]; then
  expected+=(libexec/pelk/pelk-bridge lib/systemd/user/pelk-bridge.service)
fi
while IFS= read -r -d '' file; do
  expected+=("share/pelk/plugin/qev/${file#"$source/plugin/qev/"}")
done < <(find "$source/plugin/qev" -type f -print0)
expected_list=$(printf '%s\n' "${expected[@]}" | sort)
installed_list=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
expect_eq "installed files" "$expected_list" "$installed_list"

# The plugin byte for byte, so the host loads what the suite checked.
diff -r "$source/plugin/qev" "$prefix/share/pelk/plugin/qev" >/dev/null || fail "the installed plugin differs from plugin/qev"
[[ -x $prefix/bin/pelk ]] || fail "bin/pelk is not executable"
expect_eq "installed pelk --version" "pelk $version" "$("$prefix/bin/pelk" --version 2>&1)"
smoke_test "$prefix/bin/pelk"
# live start fills the template installed beside it (and fails here only for want of a host).
out=$(run_pelk env PELK_AGENT_HOST=/bin/false "$prefix/bin/pelk" live start owl 2>&1)
[[ $out == *"template $prefix/share/pelk/plugin/qev/prompts/psyche.md,"* && $out == *"ended at once"* ]] ||
  fail "the installed pelk did not fill the template installed beside it: $out"

# The test tools only on request.
cmake --install "$build" --prefix "$scratch/tests" --component tests >/dev/null 2>&1 || fail "cmake --install --component tests"
[[ -x $scratch/tests/bin/native_pelk ]] || fail "--component tests did not install bin/native_pelk"
finish
