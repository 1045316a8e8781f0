#!/bin/sh
# `make run` picks its directory from the command line only: a DIR that
# the environment carries must leave that directory alone and run on a
# copy of the sample, as without one. A DIR that is empty (as DIR=$DATA
# gives with DATA unset), not a directory, or the checkout or a directory
# in it, but the sample's copy, is refused with a message before anything
# is built or run: this runs the Makefile and its scripts from a copy of
# the checkout that holds a text file with a backslash, which must stay.
#
# usage: make_run_test.sh SOURCE_DIR
set -eu
source=$1
victim=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$victim" "$work"' EXIT
# make as a user runs it, whatever make runs this test.
unset MAKEFLAGS MFLAGS MAKELEVEL

failed=0
fail() {
  echo "make_run_test: $*" >&2
  failed=1
}
from_environment=$(cd "$source" && DIR="$victim" make -n run)
case "$from_environment" in
  *"$victim"*)
    fail "a DIR from the environment chose the directory:"
    echo "$from_environment" >&2 ;;
esac
case "$from_environment" in
  *"cp -R examples"*) ;;
  *) fail "without DIR the sample is not copied" ;;
esac

checkout="$work/checkout"
mkdir -p "$checkout/sub" "$checkout/build/sample"
cp "$source/Makefile" "$checkout/"
cp -R "$source/scripts" "$checkout/"
printf 'Gfx\\Title.PCX\n' >"$checkout/CMakeLists.txt"
printf 'Gfx\\Title.PCX\n' >"$checkout/sub/notes.txt"
: >"$work/file"
ln -s "$checkout/sub" "$work/link-into-checkout"
before=$(cd "$checkout" && find . -exec ls -ld {} + | LC_ALL=C sort)

# Each case: its name, then the shell words that give make its DIR.
while IFS=: read -r name words says; do
  if err=$(cd "$checkout" && unset DATA && set +u && eval "make run $words" 2>&1 >/dev/null); then
    fail "$name: make run $words succeeded"
  fi
  case $err in
    *"make run: "*"$says"*) ;;
    *) fail "$name: make run $words did not say \"$says\": $err" ;;
  esac
  after=$(cd "$checkout" && find . -exec ls -ld {} + | LC_ALL=C sort)
  [ "$after" = "$before" ] || fail "$name: make run $words changed the checkout"
done <<CASES
empty:DIR=:DIR is empty
an unset variable:DIR=\$DATA:DIR is empty
the checkout, as .:DIR=.:is the checkout or a directory in it
the checkout's path:DIR="$checkout":is the checkout or a directory in it
a directory in it:DIR=sub:is the checkout or a directory in it
a directory in it, by path:DIR="$checkout/sub":is the checkout or a directory in it
a link into it:DIR="$work/link-into-checkout":is the checkout or a directory in it
the build directory:DIR=build:is the checkout or a directory in it
not a directory:DIR="$work/file":is not a directory
not there:DIR="$work/none":is not a directory
CASES

# A DIR that the shell would read as its own, were it pasted into the
# recipe (a quote, a $(...)), is the directory that was checked and the
# one the run starts in, and runs nothing: the run is that of a stand-in
# program, built by a project of its own, that notes where it started.
runs="$work/runs"
mkdir -p "$runs/scripts"
cp "$source/Makefile" "$runs/"
cp "$source/scripts/install-deps" "$source/scripts/check-run-dir" "$runs/scripts/"
cat >"$runs/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
file(WRITE ${CMAKE_BINARY_DIR}/tidy_paths "#!/bin/sh\npwd >>\"$STARTED_IN\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/tidy_paths PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
PROJECT
# Make reads "$$" on its command line as one "$".
for hostile in "$work/q\"; touch $work/ran; echo \"" "$work/s\$(touch $work/ran)" \
  "$work/b\`touch $work/ran\`"; do
  mkdir -p "$hostile"
  : >"$work/started"
  given=$(printf '%s' "$hostile" | sed 's/\$/$$/g')
  if ! (cd "$runs" && STARTED_IN="$work/started" make -s run DIR="$given" >/dev/null 2>&1); then
    fail "make run DIR='$hostile' failed"
  fi
  [ "$(cat "$work/started")" = "$(cd "$hostile" && pwd -P)" ] ||
    fail "make run DIR='$hostile' started in '$(cat "$work/started")'"
  [ ! -e "$work/ran" ] || fail "make run DIR='$hostile' ran what the value held"
  rm -f "$work/ran"
done

# The sample's copy may be named, and a directory outside the checkout.
for dir in build/sample "$checkout/build/sample" "$victim"; do
  (cd "$checkout" && scripts/check-run-dir "$dir" build/sample) ||
    fail "make run DIR=$dir was refused"
done
exit $failed
