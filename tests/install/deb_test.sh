#!/usr/bin/env bash
# cpack -G DEB makes pelk_<version>_<arch>.deb with the right dependencies; its pelk, unpacked
# with dpkg-deb -x, runs against a fresh state root.
#   deb_test.sh <build dir> <version> <static: ON|OFF>
. "$(dirname "$0")/lib.sh"
build=$1 version=$2 static=$3

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
deb="$scratch/out/pelk_${version}_$(dpkg --print-architecture).deb"
if [[ ! -f $deb ]]; then
  fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"
  finish
fi

expect_eq "Package" "pelk" "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
if grep -qxF ./usr/libexec/pelk/pelk-bridge <<<"$contents"; then
  # The bridge's program is linked against the shared libnats.
  [[ $depends == *libnats* ]] || fail "Depends of a pelk with the bridge lacks libnats: [$depends]"
elif [[ $static == ON ]]; then
  expect_eq "Depends of a static pelk" "" "$depends"
else
  [[ $depends == *libc6* ]] || fail "Depends of a dynamic pelk lacks libc6: [$depends]"
fi
for path in ./usr/bin/pelk ./usr/share/man/man1/pelk.1 ./usr/share/man/man1/native_pelk.1 \
  ./usr/share/bash-completion/completions/pelk ./usr/share/pelk/plugin/qev/skills/signoff/SKILL.md; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -q native_pelk <<<"$(grep bin/ <<<"$contents")" && fail "the package holds native_pelk"

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"
pelk="$scratch/root/usr/bin/pelk"
expect_eq "unpacked pelk --version" "pelk $version" "$("$pelk" --version 2>&1)"
smoke_test "$pelk"
finish
