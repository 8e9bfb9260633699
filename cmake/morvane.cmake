# Warnings on our own code only; third-party headers come in as SYSTEM. With
# MORVANE_WERROR (the presets) they are errors.
function(morvane_warnings target)
  # Designated initializers that leave defaulted members out are intended.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Two known false positives of GCC 12: at -O2 it pairs the operator delete of
  # Asio's coroutine frames with the wrong operator new, and at -O3 it finds
  # overlapping copies inside std::string's own inlined insert and assign.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-restrict)
  endif()
  if(MORVANE_BUILD_FUZZ)
    # clang flags libstdc++ 12's own use of get_temporary_buffer (inside
    # std::stable_sort) as deprecated in C++23.
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
endfunction()

# morvane_module(name SOURCES ... DEPS ...): one static library per module under src/.
function(morvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(morvane_${name} STATIC ${M_SOURCES})
  target_include_directories(morvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(morvane_${name} PUBLIC ${M_DEPS})
  morvane_warnings(morvane_${name})
endfunction()

# morvane_test(name LABEL label [SERIAL] SOURCES ... DEPS ...): one GoogleTest
# binary whose cases are registered with CTest one by one. SERIAL cases run
# alone: they measure time and memory under load, which another test sharing
# the cores would distort.
function(morvane_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  morvane_warnings(${name})
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS ${T_LABEL} RUN_SERIAL ${serial}
                       DISCOVERY_TIMEOUT 60)
endfunction()
