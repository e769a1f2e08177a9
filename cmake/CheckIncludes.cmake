# Run at build time by vextoro_forbid_includes (VextoroLayers.cmake): fails when
# one of FILES includes a header whose name matches FORBIDDEN, and otherwise
# touches STAMP so that the check runs again only when a file changes.
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "${FORBIDDEN}")
      message(FATAL_ERROR "${file}: '${line}' is outside what ${LIBRARY} may use (${ALLOWED})")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
