#!/usr/bin/env bash
# build.sh on a small stand-in project, with the package tools faked:
#   build_sh_test.sh SOURCE_DIR CASE
# CASE: no_sudo, sudo_fails, compile_error, run_then_test, package, ssh_service.
set -euo pipefail
source_dir=$1
case=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project=$work/project
bin=$work/bin
mkdir -p "$project" "$bin"
cp "$source_dir/build.sh" "$project/"

fail() {
  echo "FAIL: $*" >&2
  echo "--- stdout:" >&2
  cat "$work/out" >&2 || true
  echo "--- stderr:" >&2
  cat "$work/err" >&2 || true
  exit 1
}

# A PATH holding the machine's programs except sudo and the package tools,
# which are stand-ins: dpkg-query reports every package as installed or none.
fake_path() {
  local installed=$1 p
  for p in /usr/bin/* /bin/*; do
    case ${p##*/} in sudo | dpkg-query | apt-get) continue ;; esac
    [ -e "$bin/${p##*/}" ] || ln -s "$p" "$bin/${p##*/}"
  done
  if $installed; then
    printf '#!/bin/sh\nprintf "install ok installed"\n' >"$bin/dpkg-query"
  else
    printf '#!/bin/sh\necho "dpkg-query: no packages found matching $3" >&2\nexit 1\n' >"$bin/dpkg-query"
  fi
  printf '#!/bin/sh\necho "apt-get $*" >> "%s/apt.calls"\nexit 100\n' "$work" >"$bin/apt-get"
  chmod 755 "$bin/dpkg-query" "$bin/apt-get"
}

# The stand-in project: a program that prints its arguments, and one test.
write_project() {
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin CXX)
option(FENWO_TESTS "" ON)
option(FENWO_BENCH "" ON)
option(FENWO_WERROR "" OFF)
# As in the real project, a glob that ninja re-checks on every build.
file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_executable(fenwo ${sources})
if(FENWO_TESTS)
  enable_testing()
  add_test(NAME standin COMMAND fenwo from-the-test)
endif()
CMAKE
  printf '%s\n' '#include <cstdio>' \
    'int main(int argc, char** argv) {' \
    '    for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);' \
    '    std::printf("\n");' \
    '}' >"$project/main.cpp"
}

# Runs build.sh with the given arguments; its status in $status.
run_build_sh() {
  status=0
  "$@" >"$work/out" 2>"$work/err" || status=$?
}

# The same, as a user who is not root (nobody, when the test runs as root),
# with only the fake PATH.
run_build_sh_as_user() {
  local as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  run_build_sh "${as_user[@]}" env -i PATH="$bin" HOME="$work" "$project/build.sh" "$@"
}

case $case in
  no_sudo)
    # Not root and no sudo: the command to run as root, and nothing run.
    fake_path false
    run_build_sh_as_user run
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    grep -q '^fenwo: missing packages: install them as root with:$' "$work/err" || fail "no advice"
    grep -q '^  apt-get install --no-install-recommends g++ cmake ninja-build .*libgit2-dev' "$work/err" ||
      fail "no apt-get command with the packages"
    if grep -q 'openssh-server\|libgtest-dev' "$work/err"; then fail "run asks for test packages"; fi
    if grep -qi 'not found' "$work/err"; then fail "a command was missing"; fi
    [ ! -e "$work/apt.calls" ] || fail "apt-get was run"
    ;;
  sudo_fails)
    # With sudo, apt-get runs through it; its failure shows the log's end.
    fake_path false
    printf '#!/bin/sh\necho "sudo $*" >> "%s/apt.calls"\necho "E: Could not get lock /var/lib/dpkg/lock-frontend" >&2\nexit 100\n' \
      "$work" >"$bin/sudo"
    chmod 755 "$bin/sudo"
    run_build_sh_as_user test
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    [ "$(cat "$work/apt.calls")" = "sudo apt-get update -q" ] || fail "calls: $(cat "$work/apt.calls")"
    expected="fenwo: updating the package lists ...
fenwo: updating the package lists failed:
E: Could not get lock /var/lib/dpkg/lock-frontend
fenwo: the whole output is in build/setup.log"
    [ "$(cat "$work/err")" = "$expected" ] || fail "unexpected messages"
    grep -q 'Could not get lock' "$project/build/setup.log" || fail "nothing in the log"
    ;;
  compile_error)
    # The compiler's error reaches the screen, the progress lines do not.
    fake_path true
    write_project
    echo 'int broken() { return undeclared_name; }' >>"$project/main.cpp"
    run_build_sh env -i PATH="$bin" HOME="$work" "$project/build.sh" run
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    grep -q "^fenwo: building failed:" "$work/err" || fail "no failure line"
    grep -q "main.cpp:6:.*error: .undeclared_name. was not declared" "$work/err" || fail "no compiler error"
    grep -q "^fenwo: the whole output is in build/setup.log$" "$work/err" || fail "no log path"
    if grep -q '^\[[0-9]*/[0-9]*\]\|^-- ' "$work/err" "$work/out"; then fail "progress on screen"; fi
    [ ! -s "$work/out" ] || fail "output on stdout"
    ;;
  run_then_test)
    # run: one line per step, then the program with its arguments; nothing
    # when there is nothing to build; a later test turns the tests on.
    fake_path true
    write_project
    run_build_sh env -i PATH="$bin" HOME="$work" "$project/build.sh" run -p web:dir
    [ "$status" -eq 0 ] || fail "status $status"
    [ "$(cat "$work/out")" = "-p web:dir" ] || fail "arguments not passed"
    [ "$(cat "$work/err")" = $'fenwo: configuring the build ...\nfenwo: building ...' ] || fail "steps"
    grep -q '^FENWO_TESTS:BOOL=OFF$' "$project/build/CMakeCache.txt" || fail "tests not off for run"
    run_build_sh env -i PATH="$bin" HOME="$work" "$project/build.sh" run again
    [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "again" ] || fail "second run"
    [ ! -s "$work/err" ] || fail "second run printed steps"
    run_build_sh env -i PATH="$bin" HOME="$work" "$project/build.sh" test
    [ "$status" -eq 0 ] || fail "test: status $status"
    grep -q '100% tests passed, 0 tests failed out of 1' "$work/out" || fail "ctest did not run the test"
    grep -q '^FENWO_TESTS:BOOL=ON$' "$project/build/CMakeCache.txt" || fail "tests not on for test"
    [ ! -e "$work/apt.calls" ] || fail "apt-get was run"
    ;;
  package)
    # package: one line per step, then where the package is; no tests built.
    fake_path true
    write_project
    printf '%s\n' 'set(CPACK_GENERATOR DEB)' 'set(CPACK_PACKAGE_VERSION 1.2.3)' \
      'set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)' 'set(CPACK_DEBIAN_PACKAGE_MAINTAINER "A <a@example.org>")' \
      'install(TARGETS fenwo DESTINATION bin)' 'include(CPack)' >>"$project/CMakeLists.txt"
    run_build_sh env -i PATH="$bin" HOME="$work" "$project/build.sh" package
    [ "$status" -eq 0 ] || fail "status $status"
    deb=build/standin_1.2.3_$(dpkg --print-architecture).deb
    expected="fenwo: configuring the build ...
fenwo: building ...
fenwo: making the package ...
fenwo: the package is $deb: install it with sudo apt install ./$deb"
    [ "$(cat "$work/err")" = "$expected" ] || fail "steps"
    [ ! -s "$work/out" ] || fail "output on stdout"
    dpkg-deb -c "$project/$deb" | grep -q ' \./usr/bin/fenwo$' || fail "no program in the package"
    grep -q '^FENWO_TESTS:BOOL=OFF$' "$project/build/CMakeCache.txt" || fail "tests not off for package"
    ;;
  ssh_service)
    # Installing openssh-server for the tests starts no service and leaves it
    # disabled; a policy-rc.d that was there before is put back. /usr/sbin
    # is a scratch directory in a mount namespace of the test's own.
    # Skipped without root, or where no mount namespace can be made (a
    # container without the capability, a chroot).
    [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null || exit 77
    fake_path true
    write_project
    printf '#!/bin/sh\ncase "$3" in openssh-server) exit 1 ;; esac\nprintf "install ok installed"\n' >"$bin/dpkg-query"
    # apt-get notes what policy-rc.d answers while it installs.
    printf '#!/bin/sh\necho "apt-get $*" >> "%s/apt.calls"\n[ "$1" = update ] && exit 0\n/usr/sbin/policy-rc.d ssh start; echo "policy-rc.d: $?" >> "%s/apt.calls"\n' \
      "$work" "$work" >"$bin/apt-get"
    for tool in systemctl update-rc.d; do
      # Never through a link to the machine's own program.
      rm -f "$bin/$tool"
      printf '#!/bin/sh\necho "%s $*" >> "%s/apt.calls"\n' "$tool" "$work" >"$bin/$tool"
      chmod 755 "$bin/$tool"
    done
    mkdir "$work/sbin"
    for before in none kept; do
      rm -rf "$project/build" "$work/apt.calls" "$work/sbin/policy-rc.d"
      [ $before = kept ] && printf '#!/bin/sh\nexit 0\n' >"$work/sbin/policy-rc.d"
      run_build_sh unshare --mount sh -c 'mount --bind "$1" /usr/sbin && shift && exec "$@"' - "$work/sbin" \
        env -i PATH="$bin" HOME="$work" "$project/build.sh" test
      [ "$status" -eq 0 ] || fail "$before: status $status"
      expected="apt-get update -q
apt-get install -y -q --no-install-recommends openssh-server
policy-rc.d: 101
systemctl disable ssh.service ssh.socket
systemctl mask ssh.service ssh.socket
update-rc.d ssh disable"
      [ "$(cat "$work/apt.calls")" = "$expected" ] || fail "$before: calls: $(cat "$work/apt.calls")"
      if [ $before = kept ]; then
        [ "$(cat "$work/sbin/policy-rc.d")" = $'#!/bin/sh\nexit 0' ] || fail "policy-rc.d not put back"
      else
        [ ! -e "$work/sbin/policy-rc.d" ] || fail "policy-rc.d left behind"
      fi
    done
    ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac
echo "ok: $case"
