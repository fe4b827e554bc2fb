#!/bin/sh
# Checks the manual page of quentor-tree: it renders without a single groff
# warning, and it shows the help screen that the program prints, line by
# line (blanks and tabs compared as single blanks).
# Usage: check_tree_man_page.sh PAGE QUENTOR_TREE_BINARY. Exit code 77 when
# groff is missing.
set -eu
page=$1
binary=$2

if ! command -v groff >/dev/null 2>&1; then
    echo "groff is not installed"
    exit 77
fi

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    exit 1
fi

# Both texts with typographic dashes and quotes as ASCII and runs of blanks
# as one.
squeeze() {
    sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x98/'"'"'/g; s/\xe2\x80\x99/'"'"'/g' |
        tr -s ' \t' '  ' | sed 's/^ //; s/ $//'
}
text=$(groff -man -Tutf8 -P-cbou -rLL=5000n "$page" 2>/dev/null | squeeze)
help=$("$binary" -h | squeeze)
if [ -z "$help" ]; then
    echo "$binary -h printed nothing"
    exit 1
fi

missing=0
checked=0
while IFS= read -r wanted; do
    [ -n "$wanted" ] || continue
    checked=$((checked + 1))
    case "$text" in
        *"$wanted"*) ;;
        *) echo "the manual page lacks the help line: $wanted"; missing=$((missing + 1)) ;;
    esac
done <<LIST
$help
LIST

echo "$checked help lines sought, $missing missing"
[ "$missing" -eq 0 ]
