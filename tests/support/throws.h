// SPDX-License-Identifier: MIT
// throws.h - EXPECT_FAILS: a throw where exceptions are on, a death where msgbuffer.hpp is built without them.
#ifndef MSGBUFFER_TESTS_THROWS_H
#define MSGBUFFER_TESTS_THROWS_H

#include <gtest/gtest.h>

// The statement throws `exception`; built with -fno-exceptions, it writes a
// line matching `message` (a regular expression) to standard error and
// aborts instead, as msgbuffer.hpp says.
#if defined(__cpp_exceptions)
#define EXPECT_FAILS(statement, exception, message) EXPECT_THROW(statement, exception)
#else
#define EXPECT_FAILS(statement, exception, message) EXPECT_DEATH(statement, message)
#endif

#endif
