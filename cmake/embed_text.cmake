# Writes OUTPUT, a C++ header holding the text of each file of INPUTS as a
# constant: "cmake -DOUTPUT=x.h -DINPUTS=a.js;b.css -DNAMES=kA;kB -P embed_text.cmake".
set(header "#pragma once\n// Made by cmake/embed_text.cmake from the files named below; do not edit.\n\n")
foreach(input name IN ZIP_LISTS INPUTS NAMES)
  file(READ "${input}" text)
  if(text MATCHES "\\)asset\"")
    message(FATAL_ERROR "${input} holds the end of a raw string literal: )asset\"")
  endif()
  get_filename_component(file_name "${input}" NAME)
  string(APPEND header "// ${file_name}\ninline constexpr const char ${name}[] = R\"asset(${text})asset\";\n\n")
endforeach()
# Written only when it changes, so that what includes it is not rebuilt.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUTPUT}" "${header}")
endif()
