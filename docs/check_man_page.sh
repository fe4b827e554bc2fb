#!/bin/sh
# Checks the manual page: it renders without a single groff warning, and its
# text names every message and status text that quentor prints (taken from
# the string constants of the sources, so a new or reworded message that the
# page lacks shows here).
# Usage: check_man_page.sh PAGE SOURCE_DIR. Exit code 77 when groff is missing.
set -eu
page=$1
source_dir=$2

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

# The page as plain text on one line: no bold or underline, no line breaks
# (a very long line length), runs of blanks as one, typographic dashes and
# quotes as ASCII.
text=$(groff -man -Tutf8 -P-cbou -rLL=5000n "$page" 2>/dev/null |
    sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x98/'"'"'/g; s/\xe2\x80\x99/'"'"'/g' |
    tr -s ' \n\t' '   ')

# Console texts: the constants that begin with "ERROR: ", "WARNING: " or
# "Processing ", and "Nothing to do". A text with a directive (%s, %u) is
# sought up to the directive.
texts=$(grep -ho '"\(ERROR\|WARNING\): [^"]*"\|"Processing [^"]*"\|"Nothing to do"' \
    "$source_dir"/src/main/*.cpp "$source_dir"/src/squish/*.cpp "$source_dir"/src/jam/*.cpp \
    "$source_dir"/src/config/*.cpp "$source_dir"/src/msgbase/*.h |
    sed 's/^"//; s/"$//; s/\\n$//; s/%[a-z].*//' | sort -u)
if [ -z "$texts" ]; then
    echo "no console texts found under $source_dir/src"
    exit 1
fi

missing=0
checked=0
while IFS= read -r wanted; do
    checked=$((checked + 1))
    case "$text" in
        *"$wanted"*) ;;
        *) echo "the manual page lacks: $wanted"; missing=$((missing + 1)) ;;
    esac
done <<LIST
$texts
LIST

echo "$checked console texts sought, $missing missing"
[ "$missing" -eq 0 ]
