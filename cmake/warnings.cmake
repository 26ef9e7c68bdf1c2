# Applied per target through pelorin_target_defaults().
set(PELORIN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(PELORIN_WERROR)
  list(APPEND PELORIN_WARNING_FLAGS -Werror)
endif()
