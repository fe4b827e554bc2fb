#!/usr/bin/env bash
# Packaging check: renders the manual page without warnings, checks that
# packaging refuses a build without a maintainer, builds the Debian package
# with CPack, checks the form of its Description field, unpacks it into a
# temporary root with dpkg -x, checks what it holds (compressed manual pages,
# the copyright file made from LICENSE, the Debian changelog of this version,
# links of the documents that lead to installed files, hardened binaries,
# one version everywhere), runs lintian when it is installed (no error
# allowed), and runs the installed quentor (-l) and quentor-tree on a copy of
# the sample area.
#
# Usage: .ci/package-check.sh [build-directory]   (default: build-package)
# The maintainer is QUENTOR_PACKAGE_MAINTAINER from the environment, or a
# stand-in for the check.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
maintainer=${QUENTOR_PACKAGE_MAINTAINER:-quentor package check <package-check@example.org>}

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
# Without a maintainer, packaging stops and says what to set.
run_logged cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENTOR_TESTS=OFF \
    -UQUENTOR_PACKAGE_MAINTAINER
[ -f "$build/CPackConfig.cmake" ] ||
    fail "no CPack setup in $build: CMakeLists.txt must include(cmake/packaging.cmake)"
run_logged cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
rm -f "$build"/quentor_*.deb
if (cd "$build" && cpack -G DEB) >"$log" 2>&1; then
    fail "cpack built a package without a maintainer"
fi
grep -q 'QUENTOR_PACKAGE_MAINTAINER' "$log" ||
    fail "cpack without a maintainer does not name QUENTOR_PACKAGE_MAINTAINER: $(tail -n 5 "$log")"
echo "package-check: no package without a maintainer"

run_logged cmake -S . -B "$build" -DQUENTOR_PACKAGE_MAINTAINER="$maintainer"
run_logged cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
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

inst=$root/install
doc=$inst/usr/share/doc/quentor
for file in usr/bin/quentor usr/bin/quentor-tree usr/share/man/man1/quentor.1.gz \
    usr/share/man/man1/quentor-tree.1.gz usr/share/doc/quentor/README.md \
    usr/share/doc/quentor/guide.md usr/share/doc/quentor/copyright \
    usr/share/doc/quentor/changelog.Debian.gz; do
    [ -f "$inst/$file" ] || fail "the package lacks /$file"
done
uncompressed=$(find "$inst/usr/share/man" -type f ! -name '*.gz')
[ -z "$uncompressed" ] || fail "uncompressed manual pages: $uncompressed"

# gzip -9n: no file name (flag 0x08), no time stamp (bytes 4-7), the
# strongest compression (extra flags 2).
check_gzip() {
    gzip -t "$1" || fail "$1 is no sound gzip file"
    local head
    head=$(od -An -tu1 -N9 "$1" | tr -s ' ' | sed 's/^ //')
    set -- "$1" $head
    [ "$2 $3 $4" = "31 139 8" ] || fail "$1 is not deflated gzip"
    [ $(($5 & 8)) -eq 0 ] || fail "$1 keeps a file name (gzip without -n)"
    [ "$6 $7 $8 $9" = "0 0 0 0" ] || fail "$1 keeps a time stamp (gzip without -n)"
    [ "${10}" = 2 ] || fail "$1 is not compressed with -9"
}
for page in quentor.1 quentor-tree.1; do
    check_gzip "$inst/usr/share/man/man1/$page.gz"
    warnings=$(gzip -dc "$inst/usr/share/man/man1/$page.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the installed manual page $page renders with warnings: $warnings"
done
check_gzip "$doc/changelog.Debian.gz"

# One version: the package's, less its Debian revision, is the one that
# both programs and both manual pages state.
package_version=$(dpkg-deb --field "$deb" Version)
version=${package_version%-*}
[ "$version" != "$package_version" ] || fail "the package version $package_version has no Debian revision"
[ "$("$inst/usr/bin/quentor" --version)" = "quentor $version" ] ||
    fail "quentor --version does not say $version"
[ "$("$inst/usr/bin/quentor-tree" --version)" = "quentor-tree $version" ] ||
    fail "quentor-tree --version does not say $version"
for page in quentor.1 quentor-tree.1; do
    gzip -dc "$inst/usr/share/man/man1/$page.gz" | grep -q "^\.TH .* \"quentor $version\" " ||
        fail "the title line of $page does not name quentor $version"
done

# The copyright file: Debian's machine-readable format, the copyright line
# and the licence text of LICENSE.
copyright=$doc/copyright
[ "$(head -n 1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file is not in the machine-readable format"
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
grep -qx "Copyright: $holder" "$copyright" || fail "the copyright file lacks \"Copyright: $holder\""
licence=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ \.$//; s/^ //')
[ "$licence" = "$(sed '1,/^Copyright (c) /d' LICENSE | sed '/./,$!d')" ] ||
    fail "the licence text of the copyright file differs from LICENSE"

# The changelog: its latest entry is of this version, signed by the
# maintainer of the package.
changelog=$(gzip -dc "$doc/changelog.Debian.gz")
printf '%s\n' "$changelog" | head -n 1 | grep -q "^quentor ($package_version) " ||
    fail "the changelog's latest entry is not of version $package_version"
signer=$(printf '%s\n' "$changelog" | sed -n 's/^ -- \(.*>\)  .*/\1/p' | head -n 1)
[ "$signer" = "$(dpkg-deb --field "$deb" Maintainer)" ] ||
    fail "the changelog is signed by \"$signer\", not by the package's maintainer"

# Every link of the installed documents to a file leads to an installed one.
for file in "$doc"/*.md; do
    for target in $(grep -o '\]([^)]*)' "$file" | sed 's/^](//; s/)$//; s/#.*//' | sort -u); do
        case "$target" in "" | http://* | https://* | mailto:*) continue ;; esac
        [ -e "$doc/$target" ] || fail "$(basename "$file") links to $target, which is not installed"
    done
done

# Hardened binaries: position-independent, relocations read-only and bound
# at start, stack protection and fortified calls.
if command -v readelf >/dev/null 2>&1; then
    for binary in quentor quentor-tree; do
        file=$inst/usr/bin/$binary
        readelf -h "$file" | grep -q 'Type: *DYN' || fail "$binary is not position-independent"
        readelf -lW "$file" | grep -q GNU_RELRO || fail "$binary has no read-only relocations"
        readelf -d "$file" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$binary is not bound at start"
        symbols=$(readelf --dyn-syms -W "$file")
        printf '%s\n' "$symbols" | grep -q __stack_chk_fail || fail "$binary has no stack protection"
        printf '%s\n' "$symbols" | grep -q '__[a-z0-9_]*_chk@' || fail "$binary calls no fortified function"
    done
    echo "  hardened: PIE, RELRO, BIND_NOW, stack protector, fortified calls"
else
    echo "package-check: readelf is not installed, the hardening is not checked"
fi

if command -v lintian >/dev/null 2>&1; then
    findings=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$findings" ] || printf '%s\n' "$findings"
    if printf '%s\n' "$findings" | grep -q '^E: '; then
        fail "lintian reports errors"
    fi
    echo "  lintian: no error"
else
    echo "package-check: lintian is not installed, the package is not checked with it"
fi

mkdir "$root/area"
cp examples/sample/* "$root/area/"
set +e
out=$(cd "$root/area" && "$inst/usr/bin/quentor" -l '*')
code=$?
set -e
echo "$out"
[ "$code" -eq 0 ] || fail "the installed quentor ended with exit code $code"
echo "$out" | grep -Eq '^    0001: [^:]+: [0-9]+/[0-9]+ OK$' || fail "no OK area line"

set +e
tree=$(cd "$root/area" && "$inst/usr/bin/quentor-tree" -w80 echo)
code=$?
set -e
echo "$tree" | tail -3
[ "$code" -eq 0 ] || fail "the installed quentor-tree ended with exit code $code"
echo "$tree" | grep -q '^Links are consistent\.$' || fail "quentor-tree finds the links inconsistent"

echo "package-check: passed"
