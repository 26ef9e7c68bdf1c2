# Desktop shell: opens web addresses, mailto links and folders with xdg-open.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/shell.cpp)
