// SPDX-License-Identifier: MIT
// cxx_header_check.cpp - msgbuffer.hpp as C++17 and C++20 compile it, and the misuse it refuses to compile.
//
// check_cxx_header.cmake compiles this file with -pedantic-errors -Wall
// -Wextra -Werror: as it stands it must compile, and with any one of the
// MSGBUFFER_CHECK_ macros below it must fail, for the reason that macro
// names.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifdef MSGBUFFER_CHECK_GLOBAL_BUFF // different kind: the namespace is buff
int buff;
#endif

#include "msgbuffer.hpp"

#include <chrono>

int main() // NOLINT(bugprone-exception-escape): a check of what compiles; a failed allocation may end it
{
    buff::queue q;
    buff::blocking_queue jobs;
    char array[] = "array";
    const char *pointer = "pointer";
    const std::string string = "a std::string";
    char *mine = static_cast<char *>(std::malloc(5));
    if (mine == nullptr)
        return 1;
    std::memcpy(mine, "mine", 5);

    // Whatever reads as a string is copied; a message is handed over.
    q.push_back("literal");
    q.push_back(array);
    q.push_front(pointer);
    q.push_front(string);
    q.push_back(std::string_view(mine));
    q.push_back(buff::message(mine));
    bool ok = jobs.push("literal") && jobs.push(array) && jobs.push(pointer) && jobs.push(string);
    {
        // A local buff does not conflict with the namespace.
        // cppcheck-suppress shadowVariable ; the global buff is the misuse checked above
        volatile int buff = 1;
        ok = ok && buff == 1;
    }
    ok = jobs.push(buff::copy("copied")) && jobs.push_all(q) && ok;
    buff::blocking_queue bounded(2);
    ok = bounded.try_push("try") == buff::status::ok && ok;
    ok = bounded.push_for("for", std::chrono::milliseconds(1)) == buff::status::ok && ok;
    ok = bounded.try_push_all(q) == buff::status::ok && bounded.capacity() == 2 && ok;
    constexpr buff::limits most = buff::limits{}.strings(2).bytes(64);
    static_assert(most.strings() == 2 && most.bytes() == 64);
    buff::blocking_queue in_bytes(most);
    ok = in_bytes.try_push("try") == buff::status::ok && in_bytes.bytes() == 4 && in_bytes.byte_capacity() == 64 && ok;
    q.splice_back(buff::queue());
    bounded.close();
    (void)bounded.pop_until(std::chrono::system_clock::now());
    (void)bounded.pop_all_for(std::chrono::duration<double>(0.001), 1);
    ok = bounded.drained() && ok;

#ifdef MSGBUFFER_CHECK_CHAR_POINTER_PUSH_BACK // deleted
    q.push_back(mine);
#endif
#ifdef MSGBUFFER_CHECK_CHAR_POINTER_PUSH_FRONT // deleted
    q.push_front(mine);
#endif
#ifdef MSGBUFFER_CHECK_CHAR_POINTER_BLOCKING_PUSH // deleted
    ok = jobs.push(mine) && ok;
#endif
#ifdef MSGBUFFER_CHECK_STRDUP_PUSH // deleted: the copy would leak the original
    q.push_back(strdup("leaked"));
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_RELEASE // nodiscard: the chain would leak
    // cppcheck-suppress ignoredReturnValue ; the misuse this check must refuse
    q.release();
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_PUSH // nodiscard: a refused job would go unseen
    // cppcheck-suppress ignoredReturnValue ; the misuse this check must refuse
    jobs.push("dropped");
#endif
#ifdef MSGBUFFER_CHECK_CHAR_POINTER_TRY_PUSH // deleted
    (void)jobs.try_push(mine);
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_STATUS // nodiscard: a refused job would go unseen
    jobs.try_push("dropped");
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_TRY_PUSH_Q // nodiscard: a string not taken would leak
    struct buff_queue none = {nullptr, nullptr};
    // cppcheck-suppress ignoredReturnValue ; the misuse this check must refuse
    buff_try_push_q(&none, mine);
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_CHAN_PUSH // nodiscard: a string not taken would leak
    // cppcheck-suppress ignoredReturnValue ; the misuse this check must refuse
    buff_chan_push(jobs.native_handle(), mine);
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_LIMIT // nodiscard: a setter returns new limits and changes none
    buff::limits unchanged;
    // cppcheck-suppress ignoredReturnValue ; the misuse this check must refuse
    unchanged.bytes(64);
#endif
#ifdef MSGBUFFER_CHECK_COPY // deleted: two queues would free the same strings
    buff::queue copy = q;
#endif

    jobs.close();
    buff::queue left = jobs.pop_all();
    struct buff_queue chain = left.release();
    buff_freeall_q(&chain);
    return ok ? 0 : 1;
}
