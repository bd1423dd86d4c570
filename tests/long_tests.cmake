# SPDX-License-Identifier: MIT
# The tests that need longer than the 10 s that every other test gets; see
# tests/CMakeLists.txt for how the figures were chosen.
set_tests_properties(Buffer.CountSaturatesAtIntMax PROPERTIES TIMEOUT 60)
set_tests_properties(Buffer.ChainOfMillionsIsWalkedAndFreed PROPERTIES TIMEOUT 30)
# The limit follows the slowest run, ctest -T memcheck's: under valgrind,
# which runs one thread at a time, each random run takes up to 3.4 s and
# each pool of producers and consumers up to 2.6 s with six tests side by
# side on an idle machine, about 1.3 s of it valgrind's start; a machine
# busy with other work makes that several times longer.
foreach(seed 1 2 3 20261222 4071998)
    set_tests_properties(Seeds/RandomRun.MatchesADequeModel/Seed_${seed}
        Seeds/RandomRun.SeveralBuffersEachMatchTheirOwnModel/Seed_${seed} PROPERTIES TIMEOUT 30)
endforeach()
foreach(prefix "" cxx20. noexcept.)
    set_tests_properties(${prefix}BlockingQueue.ManyProducersAndConsumersLoseAndRepeatNothing PROPERTIES TIMEOUT 30)
endforeach()
