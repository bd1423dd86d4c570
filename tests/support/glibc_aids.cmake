# SPDX-License-Identifier: MIT
# The test aids that exist only with glibc on Linux, each found or not here.
# What is missing is left out of the suite, which builds and runs without it,
# and configure says so in one line. MSGBUFFER_TEST_GLIBC=OFF leaves them all
# out, as on a system that has none of them.
#
#   MSGBUFFER_HAVE_HEAP_COUNT      mallinfo2 and a restart through /proc/self/exe:
#                                  every buffer test checks the heap's bytes in use
#   MSGBUFFER_HAVE_LINK_WRAP       ld's --wrap=malloc: the out-of-memory death tests
#   MSGBUFFER_HAVE_MALLOC_PRELOAD  __libc_malloc, behind a preloaded malloc: the
#                                  demo's sweep of failed allocations
#   MSGBUFFER_HAVE_PDEATHSIG       prctl(PR_SET_PDEATHSIG): a child dies with its test
include(CheckCSourceCompiles)
include(CheckFunctionExists)
include(CheckSymbolExists)

set(msgbuffer_aids HEAP_COUNT LINK_WRAP MALLOC_PRELOAD PDEATHSIG)
if(MSGBUFFER_TEST_GLIBC)
    check_symbol_exists(mallinfo2 malloc.h MSGBUFFER_HAVE_MALLINFO2)
    if(MSGBUFFER_HAVE_MALLINFO2 AND EXISTS /proc/self/exe)
        set(MSGBUFFER_HAVE_HEAP_COUNT ON)
    endif()
    set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,--wrap=malloc)
    check_c_source_compiles("
        #include <stddef.h>
        void *__real_malloc(size_t size);
        void *__wrap_malloc(size_t size) { return __real_malloc(size); }
        int main(void) { return __wrap_malloc(1) == NULL; }" MSGBUFFER_HAVE_LINK_WRAP)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    check_function_exists(__libc_malloc MSGBUFFER_HAVE_MALLOC_PRELOAD)
    check_symbol_exists(PR_SET_PDEATHSIG sys/prctl.h MSGBUFFER_HAVE_PDEATHSIG)
else()
    # The checks cache what they found; switched off, these hide it.
    foreach(aid IN LISTS msgbuffer_aids)
        set(MSGBUFFER_HAVE_${aid} OFF)
    endforeach()
endif()

set(msgbuffer_aid_HEAP_COUNT "the heap check (mallinfo2, /proc/self/exe)")
set(msgbuffer_aid_LINK_WRAP "the out-of-memory death tests (ld --wrap)")
set(msgbuffer_aid_MALLOC_PRELOAD "the demo's failed-allocation sweep (__libc_malloc)")
set(msgbuffer_aid_PDEATHSIG "the parent-death signal (prctl)")
set(msgbuffer_missing_aids "")
foreach(aid IN LISTS msgbuffer_aids)
    if(NOT MSGBUFFER_HAVE_${aid})
        list(APPEND msgbuffer_missing_aids "${msgbuffer_aid_${aid}}")
    endif()
endforeach()
if(msgbuffer_missing_aids)
    list(JOIN msgbuffer_missing_aids ", " msgbuffer_missing_aids)
    if(MSGBUFFER_TEST_GLIBC)
        set(msgbuffer_aids_why "not found")
    else()
        set(msgbuffer_aids_why "switched off by MSGBUFFER_TEST_GLIBC=OFF")
    endif()
    message(STATUS "msgbuffer: glibc and Linux test aids ${msgbuffer_aids_why}, so the tests leave out: "
        "${msgbuffer_missing_aids}")
endif()
