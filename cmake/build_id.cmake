# Writes a header naming the build identity of the program and its steps
# module: a hash of every source file the two are built from and of the way
# they are compiled. Run at build time whenever one of those files changes;
# the header is rewritten only when the identity does, so an unchanged
# identity rebuilds nothing.
#   cmake -DOUT=<header> -DSETTINGS=<text> -DSOURCES=<file;file;...> -P build_id.cmake
set(digests "${SETTINGS}")
foreach(file IN LISTS SOURCES)
  file(SHA256 "${file}" digest)
  string(APPEND digests "\n${digest}")
endforeach()
string(SHA256 identity "${digests}")
string(SUBSTRING "${identity}" 0 16 identity)
set(content "// Generated at build time: the identity shared by fenwo and its steps module.
#pragma once
#define FENWO_BUILD_ID \"${identity}\"
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
