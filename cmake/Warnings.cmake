# Warning sets: the strict one for the system's code, a relaxed one for tests.
set(VANDRIL_WARNINGS
  -Wall -Wextra -Wcast-qual -Wconversion-null -Werror=format -Wformat=2
  -Wmissing-declarations -Wnon-virtual-dtor -Woverlength-strings -Wpointer-arith
  -Wundef -Wunused-local-typedefs -Wunused-result -Wvarargs -Wvla -Wwrite-strings
  -Wshadow -Wno-missing-field-initializers)
set(VANDRIL_TEST_WARNINGS -Wall -Wextra -Werror=format -Wformat=2 -Wno-missing-field-initializers
  -Wno-sign-compare -Wno-unused-parameter)
if(VANDRIL_WERROR)
  list(APPEND VANDRIL_WARNINGS -Werror)
  list(APPEND VANDRIL_TEST_WARNINGS -Werror)
endif()
