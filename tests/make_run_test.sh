#!/bin/sh
# `make run` picks its directory from the command line only: a DIR that
# the environment carries must leave that directory alone and run on a
# copy of the sample, as without one.
#
# usage: make_run_test.sh SOURCE_DIR
set -eu
victim=$(mktemp -d)
trap 'rm -rf "$victim"' EXIT

failed=0
from_environment=$(cd "$1" && DIR="$victim" make -n run)
case "$from_environment" in
  *"$victim"*)
    echo "make_run_test: a DIR from the environment chose the directory:" >&2
    echo "$from_environment" >&2
    failed=1 ;;
esac
case "$from_environment" in
  *"cp -R examples"*) ;;
  *) echo "make_run_test: without DIR the sample is not copied" >&2; failed=1 ;;
esac
from_command_line=$(cd "$1" && make -n run DIR="$victim")
case "$from_command_line" in
  *"cd \"$victim\""*) ;;
  *) echo "make_run_test: make run DIR=... did not choose it" >&2; failed=1 ;;
esac
exit $failed
