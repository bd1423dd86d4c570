# SPDX-License-Identifier: MIT
# The tests that need longer than the 10 s that every other test gets; see
# tests/CMakeLists.txt for how the figures were chosen.
set_tests_properties(Buffer.CountSaturatesAtIntMax PROPERTIES TIMEOUT 60)
set_tests_properties(Buffer.ChainOfMillionsIsWalkedAndFreed PROPERTIES TIMEOUT 30)
