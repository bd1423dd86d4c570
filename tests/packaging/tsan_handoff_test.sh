#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tsan_handoff_test.sh - a program built with -fsanitize=thread and linked
# with the library as README installs it (a Release build, no sanitizer:
# the static archive and the shared library) sees every hand-off through a
# channel. The sanitizer cannot see the atomic operations of code built
# without it, so the library announces each push and pop to it; a hand-off
# it does not announce is a race in the program's own code, on the string
# handed over. The programs (tsan_handoff/handoff.c and, through
# buff::blocking_queue, handoff.cpp) hand strings from producer threads to
# consumer threads in every form of push and pop, one and several of each;
# every form runs in a process of its own, and any report fails the test.
# They are built with the compiler the suite was configured with and, where
# there is one, with the other of GCC and clang. A compiler that cannot link
# ThreadSanitizer, or whose runtime cannot start here (under an address-space
# limit such as ulimit -v, say), is skipped with its reason; when every one
# is, or under an emulator (sanitizer runtimes do not run under qemu-user),
# or in a suite itself built with a sanitizer, the test is (exit 77).
#
#   tsan_handoff_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER [SANITIZE]
#
# SANITIZE is the suite's MSGBUFFER_SANITIZE, empty in a plain build.
set -euo pipefail
source=$1 cc=$2 cxx=$3 suite_sanitize=${4:-}
# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

if [ -n "$suite_sanitize" ]; then
    echo "skipped: this suite is built with -fsanitize=$suite_sanitize; the library without a sanitizer is" \
        "checked in the plain builds"
    exit 77
fi
if ((${#emulator[@]})); then
    echo "skipped: sanitizer runtimes do not run under qemu-user"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# A shell killed outright (CTest's timeout kills with SIGKILL, which no trap
# sees) still leaves nothing: a process outside this one's tree waits for
# the write end of a pipe, which this shell and everything it starts hold,
# to close, and then removes the directory.
if command -v setsid >/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec {guard}> >(exec setsid -f sh -c 'cat >/dev/null; rm -rf "$1"' sh "$work" >/dev/null 2>&1)
    : "$guard"
fi

# The library as README builds it, whatever flags the environment brings: a
# distribution's sanitizer rebuild would otherwise instrument it too.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

# Runs a build step bounded in time and output, its output kept in LOG and
# shown if it fails.
step() { # LOG, COMMAND...
    local log=$1
    shift
    if ! bounded -t 120 "$@" >"$log" 2>&1; then
        echo "failed: $*" >&2
        head -c 8192 "$log" >&2
        exit 1
    fi
}

# The compilers: the suite's, then the other of GCC and clang, each once,
# and of those the ones that can link ThreadSanitizer and start it here.
candidates=("$cc" "$cxx")
for pair in "gcc g++" "clang clang++"; do
    read -r other_cc other_cxx <<<"$pair"
    if command -v "$other_cc" >/dev/null && command -v "$other_cxx" >/dev/null &&
        [ "$(readlink -f "$(command -v "$other_cxx")")" != "$(readlink -f "$(command -v "$cxx")")" ]; then
        candidates+=("$other_cc" "$other_cxx")
    fi
done
compilers=()
echo 'int main(void) { return 0; }' >"$work/probe.c"
echo 'int main() { return 0; }' >"$work/probe.cpp"
for ((c = 0; c < ${#candidates[@]}; c += 2)); do
    tcc=${candidates[c]} tcxx=${candidates[c + 1]}
    if ! "$tcc" -fsanitize=thread "$work/probe.c" -o "$work/probe-c" >"$work/probe.log" 2>&1 ||
        ! "$tcxx" -fsanitize=thread "$work/probe.cpp" -o "$work/probe-cxx" >>"$work/probe.log" 2>&1; then
        echo "-- $tcc and $tcxx: skipped, they cannot link -fsanitize=thread:"
        head -c 2048 "$work/probe.log" | sed 's/^/     /'
        continue
    fi
    if ! bounded -t 30 "$work/probe-c" >"$work/probe.log" 2>&1 ||
        ! bounded -t 30 "$work/probe-cxx" >>"$work/probe.log" 2>&1; then
        echo "-- $tcc and $tcxx: skipped, ThreadSanitizer's runtime cannot start here (ulimit -v: $(ulimit -v)):"
        head -c 2048 "$work/probe.log" | sed 's/^/     /'
        continue
    fi
    compilers+=("$tcc" "$tcxx")
done
if [ "${#compilers[@]}" -eq 0 ]; then
    echo "skipped: no compiler here can link ThreadSanitizer and start its runtime"
    exit 77
fi

echo "-- the library, built and installed as README says (Release, no sanitizer), static and shared"
for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    step "$work/$kind.log" cmake -S "$source" -B "$work/$kind-build" -DCMAKE_BUILD_TYPE=Release \
        -DMSGBUFFER_BUILD_TESTS=OFF -DMSGBUFFER_BUILD_BENCH=OFF -DBUILD_SHARED_LIBS="$shared" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
    step "$work/$kind.log" cmake --build "$work/$kind-build" --parallel 2
    step "$work/$kind.log" cmake --install "$work/$kind-build" --prefix "$work/$kind"
done
archive=$(find "$work/static" -name libmsgbuffer.a | head -n 1)
shared_lib=$(find "$work/shared" -name libmsgbuffer.so | head -n 1)
if [ -z "$archive" ] || [ -z "$shared_lib" ]; then
    echo "the installs hold no libmsgbuffer.a or no libmsgbuffer.so" >&2
    exit 1
fi
shared_dir=$(dirname "$shared_lib")
if command -v nm >/dev/null; then
    # Calls into the sanitizer's runtime that only instrumented code makes.
    if nm -u "$archive" | grep -qE '__tsan_(func_entry|read|write)'; then
        echo "the library was built with ThreadSanitizer: this test needs it without" >&2
        exit 1
    fi
    if nm "$archive" | grep -qE '__tsan_(acquire|release)$'; then
        echo "-- the library refers to ThreadSanitizer's __tsan_acquire and __tsan_release"
    else
        echo "-- the library refers to neither __tsan_acquire nor __tsan_release: it announces nothing"
    fi
fi

failures=0
runs=0
for ((c = 0; c < ${#compilers[@]}; c += 2)); do
    tcc=${compilers[c]} tcxx=${compilers[c + 1]}
    name=$(basename "$tcxx")
    real=$(basename "$(readlink -f "$(command -v "$tcxx")")")
    [ "$real" = "$name" ] || name="$name ($real)"
    dir=$work/compiler-$((c / 2))
    mkdir "$dir"
    flags=(-g -O1 -fsanitize=thread -I"$work/static/include")
    step "$dir/build.log" "$tcc" -std=c99 "${flags[@]}" -c "$source/tests/packaging/tsan_handoff/handoff.c" \
        -o "$dir/handoff.o"
    step "$dir/build.log" "$tcxx" -std=c++17 "${flags[@]}" -c "$source/tests/packaging/tsan_handoff/handoff.cpp" \
        -o "$dir/handoff_cxx.o"
    step "$dir/build.log" "$tcc" -fsanitize=thread "$dir/handoff.o" "$archive" -pthread -o "$dir/c-static"
    step "$dir/build.log" "$tcc" -fsanitize=thread "$dir/handoff.o" -L"$shared_dir" -lmsgbuffer \
        -Wl,-rpath,"$shared_dir" -pthread -o "$dir/c-shared"
    step "$dir/build.log" "$tcxx" -fsanitize=thread "$dir/handoff_cxx.o" "$archive" -pthread -o "$dir/cxx-static"
    step "$dir/build.log" "$tcxx" -fsanitize=thread "$dir/handoff_cxx.o" -L"$shared_dir" -lmsgbuffer \
        -Wl,-rpath,"$shared_dir" -pthread -o "$dir/cxx-shared"
    if command -v readelf >/dev/null; then
        for program in c-shared cxx-shared; do
            readelf -d "$dir/$program" | grep -q 'NEEDED.*libmsgbuffer\.so' ||
                { echo "$program does not load libmsgbuffer.so" >&2; exit 1; }
        done
    fi

    for program in c-static c-shared cxx-static cxx-shared; do
        mapfile -t forms < <(bounded -t 30 "$dir/$program" --list)
        [ "${#forms[@]}" -gt 0 ] || { echo "$program names no forms" >&2; exit 1; }
        passed=0
        failed=()
        for form in "${forms[@]}"; do
            runs=$((runs + 1))
            log=$dir/run.log
            status=0
            # The sanitizer's report goes to standard error: both streams are bounded.
            # shellcheck disable=SC2016 # expanded by the inner shell
            TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
                bounded -t 60 sh -c 'exec "$@" 2>&1' sh "$dir/$program" "$form" >"$log" || status=$?
            if [ "$status" -eq 0 ] && ! grep -q 'ThreadSanitizer' "$log"; then
                passed=$((passed + 1))
                continue
            fi
            failures=$((failures + 1))
            failed+=("$form")
            if [ "$status" -eq 66 ] || grep -q 'WARNING: ThreadSanitizer' "$log"; then
                what="ThreadSanitizer reported a race: a hand-off it was not told of"
            else
                what="exit status $status"
            fi
            echo "FAILED: $name, $program, $form: $what" >&2
            # The whole of the first report a program gives, the start of the others.
            if [ "${#failed[@]}" -eq 1 ]; then
                head -n 60 "$log" | sed 's/^/     /' >&2
            else
                grep -m 3 -E 'WARNING: ThreadSanitizer|^ +#[0-9] ' "$log" | sed 's/^/     /' >&2 || true
            fi
        done
        echo "-- $name, $program: $passed of ${#forms[@]} forms without a report"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures of $runs runs failed: ThreadSanitizer did not see every hand-off of the library built without it" >&2
    exit 1
fi
echo "-- ThreadSanitizer saw every hand-off in $runs runs"
