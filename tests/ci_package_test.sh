#!/bin/sh
# CI installs its own build of the package and removes it again: a
# tidy-paths package that is installed before it starts must stay, neither
# replaced nor removed. .ci/run runs with dpkg-query saying that the
# package is installed, and with dpkg, apt-get and make standing in,
# which record each call; it must stop, say why, and call none of them.
#
# usage: ci_package_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake=$work/bin
mkdir "$fake"
printf '#!/bin/sh\necho installed\n' >"$fake/dpkg-query"
for tool in dpkg apt-get make; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$fake/$tool"
done
chmod +x "$fake"/*
unset MAKEFLAGS MFLAGS MAKELEVEL

failed=0
if err=$(PATH="$fake:$PATH" sh "$source/.ci/run" 2>&1 >/dev/null); then
  echo "ci_package_test: .ci/run passed with another tidy-paths installed" >&2
  failed=1
fi
case $err in
  *"tidy-paths package is installed"*) ;;
  *) echo "ci_package_test: .ci/run did not say why it stopped: $err" >&2; failed=1 ;;
esac
if [ -s "$work/calls" ]; then
  echo "ci_package_test: .ci/run went on with the installed package:" >&2
  cat "$work/calls" >&2
  failed=1
fi
exit $failed
