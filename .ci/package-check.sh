#!/usr/bin/env bash
# Packaging check: renders the manual page without warnings, builds the Debian
# package with CPack, checks the form of its Description field, unpacks it into
# a temporary root with dpkg -x, and runs the installed quentor (-l) and
# quentor-tree on a copy of the sample area.
#
# Usage: .ci/package-check.sh [build-directory]   (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

fail() {
    echo "package-check: $*"
    exit 1
}

for tool in groff cpack dpkg dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done

warnings=$(groff -man -Tutf8 -ww -z docs/quentor.1 2>&1)
[ -z "$warnings" ] || fail "docs/quentor.1 renders with warnings: $warnings"

log=$(mktemp "${TMPDIR:-/tmp}/quentor-package-log.XXXXXX")
run_logged() {
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        fail "failed: $*"
    fi
}
run_logged cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENTOR_TESTS=OFF
[ -f "$build/CPackConfig.cmake" ] ||
    fail "no CPack setup in $build: CMakeLists.txt must include(cmake/packaging.cmake)"
run_logged cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
rm -f "$build"/quentor_*.deb
(cd "$build" && run_logged cpack -G DEB)
rm -f "$log"
debs=("$build"/quentor_*.deb)
[ -f "${debs[0]}" ] || fail "cpack built no quentor_*.deb in $build"
deb=${debs[0]}
echo "package-check: built $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  \1:/p'

# The Description field: a summary line, then the extended description, every
# line of which begins with exactly one blank (two or more make Debian show it
# as preformatted text), an empty line written as " .". No line ends in a
# blank or runs past 80 columns.
check_description() {
    awk '
        NR == 1 {
            if ($0 == "" || $0 ~ /^[ \t]/) { print "the summary line is empty or begins with a blank"; bad = 1 }
        }
        NR > 1 {
            if ($0 == " .") { if (prev_dot || NR == 2) { print "line " NR ": an empty line where text belongs"; bad = 1 }; prev_dot = 1 }
            else if ($0 !~ /^ [^ \t]/) { print "line " NR " does not begin with exactly one blank: \"" $0 "\""; bad = 1 }
            else prev_dot = 0
        }
        $0 ~ /[ \t]$/ { print "line " NR " ends in a blank"; bad = 1 }
        length($0) > 80 { print "line " NR " is longer than 80 columns"; bad = 1 }
        END {
            if (NR < 2) { print "no extended description"; bad = 1 }
            if (prev_dot) { print "the description ends in an empty line"; bad = 1 }
            exit bad
        }'
}
description=$(dpkg-deb --field "$deb" Description)
problems=$(printf '%s\n' "$description" | check_description) ||
    fail "the package description is malformed: $problems"
echo "  Description: $(printf '%s\n' "$description" | wc -l) lines, well formed"

root=$(mktemp -d "${TMPDIR:-/tmp}/quentor-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root/install"

for file in usr/bin/quentor usr/bin/quentor-tree usr/share/man/man1/quentor.1 \
    usr/share/man/man1/quentor-tree.1 usr/share/doc/quentor/README.md \
    usr/share/doc/quentor/guide.md; do
    [ -f "$root/install/$file" ] || fail "the package lacks /$file"
done
for page in quentor.1 quentor-tree.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$root/install/usr/share/man/man1/$page" 2>&1)
    [ -z "$warnings" ] || fail "the installed manual page $page renders with warnings: $warnings"
done

mkdir "$root/area"
cp examples/sample/* "$root/area/"
set +e
out=$(cd "$root/area" && "$root/install/usr/bin/quentor" -l '*')
code=$?
set -e
echo "$out"
[ "$code" -eq 0 ] || fail "the installed quentor ended with exit code $code"
echo "$out" | grep -Eq '^    0001: [^:]+: [0-9]+/[0-9]+ OK$' || fail "no OK area line"

set +e
tree=$(cd "$root/area" && "$root/install/usr/bin/quentor-tree" -w80 echo)
code=$?
set -e
echo "$tree" | tail -3
[ "$code" -eq 0 ] || fail "the installed quentor-tree ended with exit code $code"
echo "$tree" | grep -q '^Links are consistent\.$' || fail "quentor-tree finds the links inconsistent"

echo "package-check: passed"
