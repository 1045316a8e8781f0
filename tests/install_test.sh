#!/bin/sh
# Installs the build into a scratch DESTDIR and checks the installed tree:
# the program, its manual page (which must render without warnings) and
# its documentation; then `make uninstall` must remove all of it.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR [EMULATOR...]
# (a cross-built program runs under EMULATOR)
set -eu
build=$1
source=$2
shift 2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

failed=0
check() {
  if ! test "$1" "$stage/$2"; then
    echo "install_test: missing or wrong: $2 ($1)" >&2
    failed=1
  fi
}
check -x usr/bin/tidy_paths
check -f usr/share/man/man1/tidy_paths.1.gz
check -f usr/share/doc/tidy_paths/README.md
check -f usr/share/doc/tidy_paths/copyright
check -f usr/share/doc/tidy_paths/changelog.gz

warnings=$(man --warnings -E UTF-8 -l "$stage/usr/share/man/man1/tidy_paths.1.gz" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "install_test: the manual page has warnings:" >&2
  echo "$warnings" >&2
  failed=1
fi

# The installed program runs, from its installed place.
dir="$stage/run"
mkdir "$dir"
printf 'A\\B\n' >"$dir/a.txt"
(cd "$dir" && "$@" "$stage/usr/bin/tidy_paths" </dev/null >/dev/null)
if [ "$(cat "$dir/a.txt")" != "a/b" ]; then
  echo "install_test: the installed program did not convert a.txt" >&2
  failed=1
fi

make -s -C "$source" uninstall BUILD_DIR="$build" DESTDIR="$stage" >/dev/null
left=$(find "$stage/usr" -type f)
if [ -n "$left" ]; then
  echo "install_test: make uninstall left:" >&2
  echo "$left" >&2
  failed=1
fi
exit $failed
