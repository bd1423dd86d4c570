# SPDX-License-Identifier: MIT
# bounded.sh - sourced by the script tests: runs a program a test built, as
# the GoogleTest programs bound every child they start.
#
#   bounded [-t SECONDS] COMMAND...
#
# SECONDS (10 by default), then TERM and two seconds later KILL, for the whole
# process group, so that a walk that never ends fails in seconds and leaves
# nothing running; and a megabyte of output, so that a program that never
# stops writing cannot fill the disk (it then dies of SIGPIPE, and under
# pipefail the test fails). The program's exit status is the pipeline's.
bounded() {
    local seconds=10
    if [ "$1" = -t ]; then
        seconds=$2
        shift 2
    fi
    timeout --kill-after=2 "$seconds" "$@" | head -c 1048576
}

# A program built for the target, where the build's own machine cannot run it,
# goes through the emulator that CTest names (MSGBUFFER_EMULATOR, set for a
# cross build): "${emulator[@]}" PROGRAM. Empty in a native build.
# shellcheck disable=SC2206 # the emulator's words are meant to split
emulator=(${MSGBUFFER_EMULATOR:-})
