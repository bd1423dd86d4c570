#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# no_reconfigure_test.sh - a new commit redates the manual pages at the next
# build, and does not make that build run configure again. Works on a copy
# of the source's files as they are now, committed into a repository of its
# own; exits 77 (skipped) where the source is no git repository or git is
# missing.
#
#   no_reconfigure_test.sh SOURCE_DIR
set -euo pipefail
source=$1
command -v git >/dev/null || { echo "skipped: git is missing"; exit 77; }
git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1 || { echo "skipped: $source is no git repository"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

mkdir "$work/src"
# Tracked and new files as they are now; one deleted but not yet committed is left out.
(cd "$source" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done | xargs -0 cp --parents -t "$work/src")
git -C "$work/src" init -q
git -C "$work/src" add -A
GIT_COMMITTER_DATE=@1000000000 git -C "$work/src" -c user.name=test -c user.email=test@invalid \
    commit -q -m "an older commit"
cmake -S "$work/src" -B "$work/build" -DMSGBUFFER_BUILD_TESTS=OFF -DMSGBUFFER_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" --target msgbuffer_man >/dev/null
grep -q '^\.TH MSGBUFFER 3 2001-09-09 ' "$work/build/man/man3/msgbuffer.3" ||
    { echo "the page is not dated from its commit: $(grep '^\.TH' "$work/build/man/man3/msgbuffer.3")" >&2; exit 1; }

echo "-- a new commit, then a build"
GIT_COMMITTER_DATE=@1100000000 git -C "$work/src" -c user.name=test -c user.email=test@invalid \
    commit -q --allow-empty -m "a newer commit"
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
if grep -q 'Re-running CMake\|Configuring done' "$work/build.log"; then
    echo "the commit made the build configure again:" >&2
    cat "$work/build.log" >&2
    exit 1
fi
grep -q '^\.TH MSGBUFFER 3 2004-11-09 ' "$work/build/man/man3/msgbuffer.3" ||
    { echo "the page kept its old date: $(grep '^\.TH' "$work/build/man/man3/msgbuffer.3")" >&2; exit 1; }
echo "-- the build redated the pages and did not configure again"
