#!/usr/bin/env bash
# Set-up for fenwo: installs what is missing, builds, then runs the program
# (`./build.sh run [options]`) or every test (`./build.sh test`).
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  g++ cmake ninja-build pkg-config git
  libgit2-dev zlib1g-dev libssh-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tmux openssh-server openssh-client libnss-wrapper python3 openssl
  clang libclang-rt-14-dev
  cmark cmark-gfm libcmark-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libmd4c-html0-dev libmd4c-dev nlohmann-json3-dev
)

install_missing() {
  command -v dpkg-query >/dev/null || {
    echo "not a Debian system: install the equivalents of: ${packages[*]}" >&2
    return 0
  }
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_dir=${FENWO_BUILD_DIR:-build}

configure() {
  local werror=OFF
  [ "${CI:-}" = true ] && werror=ON
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DFENWO_WERROR=$werror >/dev/null
  fi
}

cmd=${1:-run}
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    install_missing
    configure
    cmake --build "$build_dir" --target fenwo >/dev/null
    exec "$build_dir/fenwo" "$@"
    ;;
  test)
    install_missing
    configure
    cmake --build "$build_dir"
    ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
    ;;
  *)
    echo "usage: ./build.sh run [fenwo options] | ./build.sh test [ctest options]" >&2
    exit 2
    ;;
esac
