#!/usr/bin/env bash
# The installed layout: cmake --install into a fresh prefix, which is then
# moved, and its programs run from an unrelated directory.
#   install_test.sh SOURCE_DIR BUILD_DIR MANDOC VERSION
set -euo pipefail
source_dir=$1
build_dir=$2
mandoc=$3
version=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
mv "$work/prefix" "$work/moved"
prefix=$work/moved
cd /

for f in bin/fenwo bin/fenwo-markdown lib/fenwo/fenwo-steps.so lib/fenwo/fenwo-net.so; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

# Every program under tools/ is installed and answers -h.
for tool in "$source_dir"/tools/*/; do
  name=$(basename "$tool")
  [ -x "$prefix/bin/$name" ] || fail "bin/$name is not installed"
  "$prefix/bin/$name" -h >"$work/help" || fail "$name -h: status $?"
  [ -s "$work/help" ] || fail "$name -h printed nothing"
done

out=$("$prefix/bin/fenwo" -h) || fail "fenwo -h: status $?"
[[ $out == "fenwo [options]"$'\n'* ]] || fail "fenwo -h printed: $out"
[[ $out == *"  -p    publish to web"* ]] || fail "fenwo -h printed: $out"

out=$(printf 'Reading *a nice book*...\n' | "$prefix/bin/fenwo-markdown") || fail "fenwo-markdown: $?"
[ "$out" = "<p>Reading <em>a nice book</em>&hellip;</p>" ] || fail "fenwo-markdown printed: $out"

# The manual pages, every one of them as written, with the project's version
# in the footer.
for page in "$source_dir"/man/*.1; do
  installed=$prefix/share/man/man1/$(basename "$page")
  [ -f "$installed" ] || fail "$installed is not installed"
  cmp -s <(tail -n +2 "$page") <(tail -n +2 "$installed") || fail "$installed differs from $page"
  footer=$("$mandoc" -T utf8 "$installed" | tail -n 1)
  [[ $footer == "fenwo $version "* ]] || fail "$installed: footer \"$footer\""
done
"$mandoc" -T lint -W warning "$prefix"/share/man/man1/*.1 || fail "mandoc lint"
echo ok
