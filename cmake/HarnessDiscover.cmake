# Registers every case of a harness test executable with CTest, discovered from its --list
# output after each build (as gtest_discover_tests does for GoogleTest).
#
#   harness_discover_tests(TARGET [PREFIX p] [LABELS l...] [ARGS a...])
function(harness_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "LABELS;ARGS")
  if(NOT arg_PREFIX)
    set(arg_PREFIX "${target}.")
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "OUTPUT=${list_file}"
      -D "PREFIX=${arg_PREFIX}"
      -D "LABELS=${arg_LABELS}"
      -D "ARGS=${arg_ARGS}"
      -P "${PROJECT_SOURCE_DIR}/cmake/HarnessDiscoverScript.cmake"
    BYPRODUCTS "${list_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
