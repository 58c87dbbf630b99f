# Registers the cases of a GoogleTest binary that starts no pelk, agent host or server with CTest:
# each named <PREFIX><suite>.<case>, labelled `unit`, so that `ctest -L unit` runs the fast tier.
# The cases that SLOW names (a --gtest_filter pattern, "Suite.*:Other.Case") take seconds by
# design: they wait for a timeout or a reminder to run out, or stress the machine with hundreds of
# processes or megabytes of output. They are labelled `slow` instead, and run with everything else.
#
#   pelk_unit_tests(TARGET PREFIX p [SLOW pattern] [PROPERTIES name value...])
function(pelk_unit_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;SLOW" "PROPERTIES")
  if(NOT arg_PREFIX)
    message(FATAL_ERROR "pelk_unit_tests(${target}): PREFIX is required")
  endif()
  if(arg_SLOW)
    gtest_discover_tests(${target} TEST_PREFIX ${arg_PREFIX} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${arg_SLOW}"
      PROPERTIES LABELS unit ${arg_PROPERTIES})
    gtest_discover_tests(${target} TEST_PREFIX ${arg_PREFIX} DISCOVERY_TIMEOUT 30 TEST_FILTER "${arg_SLOW}"
      PROPERTIES LABELS slow ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${target} TEST_PREFIX ${arg_PREFIX} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit ${arg_PROPERTIES})
  endif()
endfunction()
