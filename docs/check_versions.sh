#!/bin/sh
# Checks that both programs and both manual pages state the project's
# version: "quentor VERSION" from quentor --version, "quentor-tree VERSION"
# from quentor-tree --version, the same at the start of each help screen's
# banner, and "quentor VERSION" in each page's title line and in the banner
# of the help screen the page shows.
# Usage: check_versions.sh VERSION QUENTOR QUENTOR_TREE QUENTOR_PAGE TREE_PAGE
set -eu
version=$1
quentor=$2
tree=$3
quentor_page=$4
tree_page=$5
failed=0

expect() {  # what, got, wanted
    if [ "$2" != "$3" ]; then
        echo "$1: \"$2\", not \"$3\""
        failed=1
    fi
}

expect "quentor --version" "$("$quentor" --version)" "quentor $version"
expect "quentor-tree --version" "$("$tree" --version)" "quentor-tree $version"
expect "the banner of quentor -h" "$("$quentor" -h | head -n 1 | cut -d' ' -f1-2)" \
    "quentor $version"
expect "the banner of quentor-tree -h" "$("$tree" -h | head -n 1 | cut -d' ' -f1-2)" \
    "quentor-tree $version"
for page in "$quentor_page" "$tree_page"; do
    expect "the title line of $page" "$(sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' "$page")" \
        "quentor $version"
done
expect "the banner in $quentor_page" \
    "$(grep -c "^quentor $version \\\\- reply linker" "$quentor_page")" 1
expect "the banner in $tree_page" \
    "$(grep -c "^quentor\\\\-tree $version \\\\- reply threads" "$tree_page")" 1
exit $failed
