#!/bin/sh
# Installs the build with `make install-built` (make install, without the
# build) into a scratch DESTDIR and checks the installed tree: the
# program, its manual page (which must render without warnings) and its
# documentation; then `make uninstall` must remove all of it, and the
# directories it made. Then, under a prefix with a space: an install, a
# test's own `cmake --install` of the same build elsewhere, and an
# uninstall that removes the first install only; an uninstall with
# nothing recorded, one with a file missing, one with another DESTDIR,
# each of which must fail and remove nothing; and a DESTDIR with the
# characters that a sed script or a shell would take for its own. An
# install, make clean, then make uninstall removes the install.
#
# Each install here has a record of its own, never the build's, which
# belongs to the user's `make install`.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR [EMULATOR...]
# (a cross-built program runs under EMULATOR)
set -eu
build=$1
source=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
record=$work/record

failed=0
fail() {
  echo "install_test: $*" >&2
  failed=1
}
# make as a user runs it, whatever make runs this test.
run_make() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$source" BUILD_DIR="$build" "$@"
}

run_make install-built PREFIX=/usr DESTDIR="$stage" INSTALL_RECORD="$record" >/dev/null

check() {
  if ! test "$1" "$stage/$2"; then
    fail "missing or wrong: $2 ($1)"
  fi
}
check -x usr/bin/tidy_paths
check -f usr/share/man/man1/tidy_paths.1.gz
check -f usr/share/doc/tidy_paths/README.gz
check -f usr/share/doc/tidy_paths/copyright
check -f usr/share/doc/tidy_paths/changelog.gz

warnings=$(man --warnings -E UTF-8 -l "$stage/usr/share/man/man1/tidy_paths.1.gz" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  fail "the manual page has warnings:"
  echo "$warnings" >&2
fi

# The installed program runs, from its installed place.
dir="$work/run"
mkdir "$dir"
printf 'A\\B\n' >"$dir/a.txt"
(cd "$dir" && "$@" "$stage/usr/bin/tidy_paths" </dev/null >/dev/null)
if [ "$(cat "$dir/a.txt")" != "a/b" ]; then
  fail "the installed program did not convert a.txt"
fi

run_make uninstall DESTDIR="$stage" INSTALL_RECORD="$record" >/dev/null
left=$(cd "$stage" && find . -mindepth 1)
if [ -n "$left" ]; then
  fail "make uninstall left:"
  echo "$left" >&2
fi
[ ! -e "$record" ] || fail "make uninstall left its record"

# make clean, between an install and its uninstall, keeps the record:
# in a copy of the checkout whose build directory is this build, a make
# install under DESTDIR, make clean, then make uninstall removes it all.
checkout=$work/checkout
mkdir "$checkout"
cp -R "$source/Makefile" "$source/scripts" "$checkout/"
ln -s "$(cd "$build" && pwd)" "$checkout/build"
in_checkout() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$checkout" "$@"
}
in_checkout install-built PREFIX=/usr DESTDIR="$stage" >/dev/null
in_checkout clean >/dev/null
[ ! -e "$checkout/build" ] || fail "make clean left the build directory"
if ! err=$(in_checkout uninstall DESTDIR="$stage" 2>&1 >/dev/null); then
  fail "make uninstall after make clean failed: $err"
fi
left=$(cd "$stage" && find . -mindepth 1)
[ -z "$left" ] || fail "make uninstall after make clean left: $left"

# What the tree under DIR holds, files and directories.
tree() { (cd "$1" && find . | LC_ALL=C sort); }

# Fails, names what it says, and changes nothing under DIR.
expect_refusal() {
  what=$1 dir=$2 says=$3
  shift 3
  before=$(tree "$dir")
  if err=$(run_make "$@" 2>&1 >/dev/null); then
    fail "$what: make $1 succeeded"
  fi
  case $err in
    *"$says"*) ;;
    *) fail "$what: make $1 did not say \"$says\": $err" ;;
  esac
  [ "$(tree "$dir")" = "$before" ] || fail "$what: make $1 changed $dir"
}

# A prefix with a space; its parent holds a directory of its own that the
# install shares, which must stay, with its file.
spaced="$work/a b"
mkdir -p "$spaced/share/man"
echo mine >"$spaced/share/man/mine"
run_make install-built PREFIX="$spaced" DESTDIR= INSTALL_RECORD="$record" >/dev/null
[ -x "$spaced/bin/tidy_paths" ] || fail "no program under the prefix with a space"
# What a test of the build does: an install of its own, elsewhere.
DESTDIR="$work/test-stage" cmake --install "$build" --prefix /usr >/dev/null
before_test_stage=$(tree "$work/test-stage")

expect_refusal "another DESTDIR" "$spaced" "not '$work/elsewhere'" \
  uninstall DESTDIR="$work/elsewhere" INSTALL_RECORD="$record"
rm "$spaced/share/man/man1/tidy_paths.1.gz"
expect_refusal "a missing file" "$spaced" \
  "$spaced/share/man/man1/tidy_paths.1.gz is missing" \
  uninstall INSTALL_RECORD="$record"
expect_refusal "an install elsewhere while one is recorded" "$work/test-stage" \
  "remove it first" install-built PREFIX=/usr DESTDIR="$work/test-stage" \
  INSTALL_RECORD="$record"
# Installing again into the same place puts the file back.
run_make install-built PREFIX="$spaced" DESTDIR= INSTALL_RECORD="$record" >/dev/null
run_make uninstall INSTALL_RECORD="$record" >/dev/null
[ "$(tree "$spaced")" = "$(printf '.\n./share\n./share/man\n./share/man/mine')" ] ||
  fail "make uninstall under a prefix with a space left: $(tree "$spaced")"
[ "$(tree "$work/test-stage")" = "$before_test_stage" ] ||
  fail "make uninstall removed files of another install of the build"
expect_refusal "nothing recorded" "$spaced" "no install to remove" \
  uninstall INSTALL_RECORD="$record"

# A DESTDIR that a sed script (| and &) or a shell (', *, a space) would read
# as its own.
odd="$work/odd |&'*"
run_make install-built PREFIX=/usr DESTDIR="$odd" INSTALL_RECORD="$record" >/dev/null
[ -x "$odd/usr/bin/tidy_paths" ] || fail "no program under DESTDIR=$odd"
run_make uninstall DESTDIR="$odd" INSTALL_RECORD="$record" >/dev/null
[ -z "$(cd "$odd" && find . -mindepth 1)" ] ||
  fail "make uninstall left under DESTDIR=$odd: $(tree "$odd")"

# A prefix that the shell would read as its own, were it pasted into the
# recipe, is the prefix installed to, and runs nothing (make reads "$$"
# on its command line as one "$").
for hostile in "$work/q\"x" "$work/s\$(touch $work/ran)" "$work/b\`touch $work/ran\`"; do
  given=$(printf '%s' "$hostile" | sed 's/\$/$$/g')
  run_make install-built PREFIX="$given" DESTDIR= INSTALL_RECORD="$record" \
    >/dev/null 2>&1 || fail "make install PREFIX='$hostile' failed"
  [ -x "$hostile/bin/tidy_paths" ] || fail "make install PREFIX='$hostile' put no program there"
  [ ! -e "$work/ran" ] || fail "make install PREFIX='$hostile' ran what the value held"
  rm -f "$work/ran"
  run_make uninstall INSTALL_RECORD="$record" >/dev/null 2>&1 ||
    fail "make uninstall of PREFIX='$hostile' failed"
done

# A record that names a path outside its install, as one edited by whoever
# may write the build directory would, is refused whole: a later
# `sudo make uninstall` must not remove what it names.
run_make install-built PREFIX=/usr DESTDIR="$stage" INSTALL_RECORD="$record" >/dev/null
mkdir -p "$work/victim/empty"
echo keep >"$work/victim/passwd"
for line in "file $work/victim/passwd" "dir $work/victim/empty" \
  "file $stage/usr/../../victim/passwd"; do
  cp "$record" "$record.kept"
  echo "$line" >>"$record"
  expect_refusal "a record that names ${line#* }" "$work" "nothing removed" \
    uninstall DESTDIR="$stage" INSTALL_RECORD="$record"
  mv "$record.kept" "$record"
done
run_make uninstall DESTDIR="$stage" INSTALL_RECORD="$record" >/dev/null
exit $failed
