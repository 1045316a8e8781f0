#!/bin/sh
# Facts of CONTRIBUTING.md that must stay true as the project changes:
# it names no file outside the repository, and it shows how to build the
# tests and run one, and the JOBS variable.
#
# usage: contributing_test.sh SOURCE_DIR
set -eu
source=$1
guide=$source/CONTRIBUTING.md
failed=0
fail() {
  echo "contributing_test: $*" >&2
  failed=1
}

outside=$(grep -n -E '(^|[ `(])\.\./' "$guide" || true)
[ -z "$outside" ] || fail "it names files outside the repository:
$outside"

for text in -DTIDY_PATHS_TESTS=ON "ctest --output-on-failure -R" "JOBS=" ; do
  grep -q -F -e "$text" "$guide" || fail "it does not show $text"
done
exit $failed
