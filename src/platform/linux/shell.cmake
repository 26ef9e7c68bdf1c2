# Desktop shell: opens web addresses, mailto links and folders with xdg-open.
add_library(pelorin_platform_shell ${PELORIN_PLATFORM_DIR}/shell.cpp)
pelorin_target_defaults(pelorin_platform_shell)
target_link_libraries(pelorin_platform_shell PRIVATE pelorin_common Threads::Threads)
