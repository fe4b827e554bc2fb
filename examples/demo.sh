#!/bin/sh
# Links the replies of the sample echo area in a scratch copy and shows the
# run. The sample itself is left as it is.
#
# Usage: sh examples/demo.sh path/to/quentor
set -eu

if [ $# -ne 1 ]; then
    echo "usage: sh examples/demo.sh path/to/quentor" >&2
    exit 2
fi
quentor=$1
case $quentor in
    /*) ;;
    *) quentor=$(pwd)/$quentor ;;
esac
sample=$(cd "$(dirname "$0")/sample" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/quentor-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cp "$sample/echo.sqi" "$sample/echo.sqd" "$work/"
cd "$work"
echo "\$ quentor -l '*'"
"$quentor" -l '*'
