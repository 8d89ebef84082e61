#!/usr/bin/env bash
# Set-up for fenwo: installs what is missing, builds, then runs the program
# (`./build.sh run [options]`), every test (`./build.sh test [ctest options]`)
# or makes the Debian package (`./build.sh package`).
# Package and build output goes to a log in the build directory; the screen
# gets one line per step and, when a step fails, what went wrong.
set -euo pipefail
cd "$(dirname "$0")"

# What building and running fenwo need (git and the OpenSSH client set up
# origin and the agent; ca-certificates is the system's CA bundle, without
# which no https origin can be verified).
run_packages=(
  g++ cmake ninja-build pkg-config
  libgit2-dev zlib1g-dev libssh-dev libssl-dev libutf8proc-dev
  git openssh-client ca-certificates
)
# What making the Debian package adds: dpkg-shlibdeps.
package_packages=(dpkg-dev)
# What the tests and the benchmarks add. openssh-server is only the sshd the
# tests start on loopback: its service is kept from starting.
test_packages=(
  libgtest-dev libgmock-dev googletest
  tmux openssh-server libnss-wrapper python3 openssl mandoc
  cmark cmark-gfm libcmark-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libmd4c-html0-dev libmd4c-dev
  nlohmann-json3-dev lintian
)

build_dir=${FENWO_BUILD_DIR:-build}
log=$build_dir/setup.log

say() { echo "fenwo: $*" >&2; }

# Runs a step with its output in the log; on failure shows what went wrong
# and ends the script.
step() {
  local what=$1 start
  shift
  say "$what ..."
  start=$(($(wc -l <"$log") + 1))
  "$@" >>"$log" 2>&1 || step_failed "$what" "$start"
}

# Shows the compiler's errors (ninja's FAILED sections) or else the end of
# the step's output from line `start` of the log, and ends the script.
step_failed() {
  local what=$1 start=$2 output
  say "$what failed:"
  output=$(tail -n "+$start" "$log")
  if [[ $output == FAILED:* || $output == *$'\n'FAILED:* ]]; then
    sed -n '/^FAILED: /,$p' <<<"$output" | grep -v '^ninja: build stopped' | head -n 60 >&2 || true
  else
    tail -n 20 <<<"$output" >&2
  fi
  say "the whole output is in $log"
  exit 1
}

# Installs those of the given packages that are missing.
install_missing() {
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    say "not a Debian system: install the equivalents of: $*"
    return 0
  fi
  local missing=() p
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *' ok installed' ]] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      say "missing packages: install them as root with:"
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  step "updating the package lists" "${as_root[@]}" apt-get update -q
  local what="${#missing[@]} packages"
  [ ${#missing[@]} -eq 1 ] && what=${missing[0]}
  step "installing $what" "${as_root[@]}" bash -c "$(declare -f install_packages); install_packages \"\$@\"" - "${missing[@]}"
}

# Run as root: installs the packages. When openssh-server is among them (the
# tests' sshd), its service neither starts during the install (a policy-rc.d
# forbids starting any) nor at boot.
install_packages() {
  local server=false p
  for p in "$@"; do [ "$p" = openssh-server ] && server=true; done
  if $server; then
    # Globals: the trap runs when the shell ends, after the function.
    policy=/usr/sbin/policy-rc.d kept=''
    if [ -e "$policy" ]; then
      kept=$(mktemp)
      cp -p "$policy" "$kept"
    fi
    trap 'if [ -n "$kept" ]; then mv "$kept" "$policy"; else rm -f "$policy"; fi' EXIT
    printf '#!/bin/sh\n# Starts no service while the packages are installed.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" || return
  $server || return 0
  if command -v systemctl >/dev/null; then
    systemctl disable ssh.service ssh.socket
    systemctl mask ssh.service ssh.socket
  fi
  if command -v update-rc.d >/dev/null; then
    update-rc.d ssh disable
  fi
}

configure() {
  local werror=OFF
  [ "${CI:-}" = true ] && werror=ON
  step "configuring the build" cmake -S . -B "$build_dir" -G Ninja -DFENWO_WERROR=$werror "$@"
}

# Whether the build directory's cache has the option set to ON.
option_on() {
  grep -q "^$1:BOOL=ON\$" "$build_dir/CMakeCache.txt" 2>/dev/null
}

# Builds, saying so only once ninja starts work: a dry run cannot tell, as
# the check of the globbed directories comes first and is all that a build
# with nothing to do prints.
build() {
  local start line said=false status=0
  start=$(($(wc -l <"$log") + 1))
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if ! $said && [[ $line != *'Re-checking globbed directories'* && $line != 'ninja: no work to do.' ]]; then
      say "building ..."
      said=true
    fi
  done < <(cmake --build "$build_dir" "$@" 2>&1)
  wait $! || status=$?
  if [ $status -ne 0 ]; then
    $said || say "building ..."
    step_failed "building" "$start"
  fi
}

prepare_log() {
  mkdir -p "$build_dir"
  : >"$log"
}

cmd=${1:-run}
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    prepare_log
    install_missing "${run_packages[@]}"
    # The tests and benchmarks stay out of a build made for running; a later
    # `test` turns them on in the same build directory.
    [ -f "$build_dir/build.ninja" ] || configure -DFENWO_TESTS=OFF -DFENWO_BENCH=OFF
    build --target fenwo
    exec "$build_dir/fenwo" "$@"
    ;;
  test)
    prepare_log
    install_missing "${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}"
    if [ ! -f "$build_dir/build.ninja" ] || ! option_on FENWO_TESTS || ! option_on FENWO_BENCH; then
      configure -DFENWO_TESTS=ON -DFENWO_BENCH=ON
    fi
    build
    ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
    ;;
  package)
    prepare_log
    install_missing "${run_packages[@]}" "${package_packages[@]}"
    [ -f "$build_dir/build.ninja" ] || configure -DFENWO_TESTS=OFF -DFENWO_BENCH=OFF
    build
    step "making the package" cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir"
    deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log" | tail -n 1)
    say "the package is ${deb#"$PWD/"}: install it with sudo apt install ./${deb#"$PWD/"}"
    ;;
  *)
    echo "usage: ./build.sh run [fenwo options] | ./build.sh test [ctest options] | ./build.sh package" >&2
    exit 2
    ;;
esac
