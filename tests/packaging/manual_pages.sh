#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# manual_pages.sh - msgbuffer(1), msgbuffer(3) and buff_chan(3) as man shows
# them at 80 columns, in the locale a fresh system has (none set: POSIX, and
# ASCII output) and in C.UTF-8: no warning from the formatter (groff's
# "cannot adjust line", say), no line wider than 80, and no word broken at a
# line's end (a line ending in a letter and a hyphen, ASCII's or Unicode's),
# so that every identifier reads whole. The page is read from man's standard
# output alone, and what it writes to standard error is a finding of its
# own. Exits 77 (skipped) where man is missing.
#
#   manual_pages.sh MAN_DIR      the build's man/, holding man1/ and man3/
set -euo pipefail
dir=$1
# The script's own text tools read UTF-8; man gets the locale under test.
export LC_ALL=C.UTF-8
command -v man >/dev/null || { echo "skipped: man is missing (Debian: apt-get install man-db)"; exit 77; }
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
failures=0
# man in the locale named, or with none set at all ("").
man_in() {
    local locale=$1
    shift
    if [ -n "$locale" ]; then
        LC_ALL=$locale MANWIDTH=80 timeout 30 man "$@"
    else
        # shellcheck disable=SC2046 # one word a variable
        env -u LC_ALL -u LANG -u LANGUAGE $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/-u \1/p') MANWIDTH=80 \
            timeout 30 man "$@"
    fi
}
for locale in "" C.UTF-8; do
    for page in man1/msgbuffer.1 man3/msgbuffer.3 man3/buff_chan.3; do
        test -f "$dir/$page" || { echo "no $dir/$page" >&2; exit 1; }
        text=$(man_in "$locale" -l "$dir/$page" 2>"$errors" | head -c 1048576)
        page="$page (${locale:-no locale set})"
        [ -n "$text" ] || { echo "$page: man printed nothing" >&2; exit 1; }
        if [ -s "$errors" ]; then
            printf '%s: the formatter warns:\n%s\n' "$page" "$(head -c 65536 "$errors")" >&2
            failures=$((failures + 1))
        fi
        # Characters, not bytes: the ATTRIBUTES table is drawn with box characters.
        wide=$(n=0; while IFS= read -r line; do
            n=$((n + 1))
            if [ "${#line}" -gt 80 ]; then printf '%d: %s\n' "$n" "$line"; fi
        done <<<"$text")
        # U+2010, HYPHEN, is what groff breaks a word with in UTF-8.
        broken=$(printf '%s\n' "$text" | grep -n '[[:alpha:]][-‐]$' || true)
        if [ -z "$wide$broken" ] && [ ! -s "$errors" ]; then
            echo "-- $page: $(printf '%s\n' "$text" | wc -l) lines, none wider than 80, no word broken"
        fi
        if [ -n "$wide" ]; then
            printf '%s: lines wider than 80 columns:\n%s\n' "$page" "$wide" >&2
            failures=$((failures + 1))
        fi
        if [ -n "$broken" ]; then
            printf '%s: words broken at a line end:\n%s\n' "$page" "$broken" >&2
            failures=$((failures + 1))
        fi
    done
done
[ "$failures" -eq 0 ]
