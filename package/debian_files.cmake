# Run by CPack on the staged tree before it makes the Debian package: what
# Debian's own packaging tools would add. The manual pages and the changelog
# are compressed, and the package's library dependencies are those that
# dpkg-shlibdeps finds in its binaries. (CPack's own SHLIBDEPS would also
# make postinst and postrm scripts that run ldconfig, for the module's sake,
# which no library directory holds.)
set(root ${CPACK_TEMPORARY_DIRECTORY})

function(fenwo_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${status}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(GLOB pages ${root}/usr/share/man/man*/*.[1-9])
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${root}/usr/share/doc/${CPACK_PACKAGE_NAME}/changelog)
file(WRITE ${changelog}
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Packaged from the sources of ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
foreach(file ${pages} ${changelog})
  fenwo_run(gzip -9nf ${file})
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false ${root}/*)
set(binaries)
foreach(file ${staged})
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND binaries ${file})
  endif()
endforeach()
# dpkg-shlibdeps wants to run beside a debian/control, which may be empty.
set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
file(REMOVE_RECURSE ${work})
file(WRITE ${work}/debian/control "")
fenwo_run(${CMAKE_COMMAND} -E chdir ${work} dpkg-shlibdeps -O ${binaries})
string(REGEX REPLACE "^shlibs:Depends=([^\n]*)\n.*" "\\1" libraries "${out}")
file(REMOVE_RECURSE ${work})
if(NOT libraries OR libraries STREQUAL out)
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${out}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${libraries}")
