# Sourced by the scripts: makes sure the Debian packages of the build are installed.
# As root it installs what is missing; otherwise it stops with the exact apt line.
# usage: need_packages pkg...
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# man-db and groff-base render the man pages in the install tests; dpkg-dev and file are what
# cpack's dpkg-shlibdeps needs to find a dynamic pelk's dependencies.
# libnats-dev and nats-server: pelk bridge and its tests (without them the rest still builds);
# openssl makes the certificates of the bridge's TLS tests.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev libexpat1-dev
  man-db groff-base dpkg-dev file libnats-dev nats-server openssl)
