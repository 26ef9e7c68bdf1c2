if(PELORIN_FUZZ)
  # Instrument everything for coverage; only the fuzz targets link the libFuzzer main.
  add_compile_options(-O1 -g1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PELORIN_SANITIZE STREQUAL "address")
  # Unoptimised with line tables only: the sanitizer runs are about finding faults, and they
  # must build quickly on a small CI machine; GCC takes half as long again for ASan+UBSan at -O1.
  add_compile_options(-O0 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PELORIN_SANITIZE STREQUAL "thread")
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELORIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown PELORIN_SANITIZE value '${PELORIN_SANITIZE}'")
endif()
