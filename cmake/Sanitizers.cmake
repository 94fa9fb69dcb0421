if(VANDRIL_SANITIZE)
  set(_san -fsanitize=${VANDRIL_SANITIZE} -fno-omit-frame-pointer)
  if(VANDRIL_SANITIZE MATCHES "address|undefined")
    list(APPEND _san -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(VANDRIL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANDRIL_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizers' settings for the scenario tests (their ENVIRONMENT), which run
# the program and the helpers as processes of their own. The program ends with
# _Exit, which skips every report due at exit, so a report must end the process
# at once: ThreadSanitizer with its status 66, the address and undefined-behaviour
# checks with SIGABRT, never the status 1 a scenario may expect of the program.
# The leak check runs at a normal exit only: it covers the helpers that return
# from main; the program's tasks are never joined, by design, and its _Exit
# leaves nothing to check.
set(VANDRIL_SANITIZER_ENV "")
if(VANDRIL_SANITIZE STREQUAL "thread")
  set(VANDRIL_SANITIZER_ENV "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
elseif(VANDRIL_SANITIZE)
  set(VANDRIL_SANITIZER_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1")
endif()
