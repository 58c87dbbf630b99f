# Takes a file of the project into an executable as a constant, regenerated whenever the file
# changes (the generated source depends on it, so no step is ever run by hand).
#
#   embed_text(<output.cc> INPUT <file> NAME <symbol> NAMESPACE <ns> HEADER <header.h>)
#
# The generated source defines `constinit const std::string_view <ns>::<symbol>`, which HEADER
# declares, holding the bytes of INPUT exactly.
function(embed_text output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;NAME;NAMESPACE;HEADER" "")
  foreach(required INPUT NAME NAMESPACE HEADER)
    if(NOT arg_${required})
      message(FATAL_ERROR "embed_text(${output}): ${required} is required")
    endif()
  endforeach()
  set(script "${PROJECT_SOURCE_DIR}/cmake/EmbedTextScript.cmake")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND}
      -D "INPUT=${arg_INPUT}"
      -D "OUTPUT=${output}"
      -D "NAME=${arg_NAME}"
      -D "NAMESPACE=${arg_NAMESPACE}"
      -D "HEADER=${arg_HEADER}"
      -P "${script}"
    DEPENDS "${arg_INPUT}" "${script}"
    COMMENT "Embedding ${arg_INPUT}"
    VERBATIM)
endfunction()
