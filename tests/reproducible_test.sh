#!/bin/sh
# Two `make package` builds of one commit give the same .deb, byte for
# byte, as Debian's reproducible builds ask: each in a clone of its own,
# at paths of different lengths, the second with another umask, time zone
# and locale. Where they differ, it names the members of the package that
# do. Neither leaves anything in its temporary directory (TMPDIR), which
# on a machine that builds every day would fill up.
#
# usage: reproducible_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset MAKEFLAGS MFLAGS MAKELEVEL
scratch=$work/tmp
mkdir "$scratch"

build() {
  git clone --quiet "$source" "$1"
  (cd "$1" && TMPDIR=$scratch make package) >"$1.log" 2>&1 || {
    cat "$1.log" >&2
    echo "reproducible_test: make package failed in $1" >&2
    exit 1
  }
}
build "$work/a"
(umask 077 && TZ=Pacific/Chatham LC_ALL=C.UTF-8 build "$work/second-clone")

left=$(ls -A "$scratch")
if [ -n "$left" ]; then
  echo "reproducible_test: make package left in TMPDIR:" $left >&2
  exit 1
fi

first=$(ls "$work"/a/build-package/tidy-paths_*.deb)
second=$(ls "$work"/second-clone/build-package/tidy-paths_*.deb)
cmp -s "$first" "$second" && exit 0
echo "reproducible_test: two builds of one commit differ:" >&2
for deb in "$first" "$second"; do
  mkdir "$deb.parts"
  (cd "$deb.parts" && ar x "$deb" && tar -tvf data.tar.* && tar -tvf control.tar.* &&
    sha256sum ./*) >"$deb.list"
done
diff "$first.list" "$second.list" >&2 || true
exit 1
