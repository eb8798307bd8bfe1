#!/usr/bin/env bash
# scripts/include-graph on small source trees that show each case: a clean one
# (includes spelt relative to the file and from src/, a header without a source
# of its own, library headers) and one with an include up a layer, the window
# including the command frame, a circle through three modules and a file in no
# layer. Its whole output and exit status must be as kept in `expected`.
#
#   include_graph_cases.sh SOURCE_FOLDER
set -uo pipefail
root=$1
cases=$root/tests/fixtures/include-graph
failed=0
for case in "$cases"/*/; do
  name=$(basename "$case")
  actual=$(bash "$root/scripts/include-graph" -v "$case"; echo "exit status $?")
  if ! diff -u "$case/expected" - <<<"$actual"; then
    echo "include-graph case '$name': the output above differs from its expected file"
    failed=1
  fi
done
exit $failed
