# vextoro_forbid_includes(<target> ALLOWED <text> FORBIDDEN <regex>)
#
# The libraries of the program depend on each other in one direction only. A
# library that does not link a dependency cannot link against it, but a header
# of the project stays reachable through the source root, and Qt's headers
# through their module prefix (<QtWidgets/QWidget>). This makes the build of
# <target> fail when one of its sources includes a header matching <regex>;
# the check runs before the target compiles and again whenever a source changes.
function(vextoro_forbid_includes target)
  cmake_parse_arguments(arg "" "ALLOWED;FORBIDDEN" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${sources}" "-DFORBIDDEN=${arg_FORBIDDEN}" "-DLIBRARY=${target}"
            "-DALLOWED=${arg_ALLOWED}" "-DSTAMP=${stamp}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer_check)
endfunction()
