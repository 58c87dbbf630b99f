# Writes OUTPUT: a C++ source defining NAMESPACE::NAME, a std::string_view over the bytes of
# INPUT. Every byte is written as a character escape, so any content (quotes, backslashes, NUL,
# bytes that are not UTF-8) survives unchanged and no raw-string delimiter can collide with it.
foreach(required INPUT OUTPUT NAME NAMESPACE HEADER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "EmbedTextScript: -D ${required}=... is required")
  endif()
endforeach()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "EmbedTextScript: ${INPUT} does not exist")
endif()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Sixteen bytes a line (CMake's regular expressions have no counted repetition).
string(REPEAT "'[^']+'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)

# The array ends in a NUL that the view leaves out, so an empty INPUT still makes a valid array.
file(WRITE "${OUTPUT}" "// Generated from ${input_name} at build time; edit that file, not this one.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
constexpr char kBytes[] = {
    ${bytes}'\\0'};
}  // namespace

constinit const std::string_view ${NAME}{kBytes, sizeof kBytes - 1};

}  // namespace ${NAMESPACE}
")
