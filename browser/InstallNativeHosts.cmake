# Run by `cmake --install`: writes the native messaging host manifests, which
# name the installed program and allow Vextoro's extension only, where each
# browser looks. For a prefix inside HOME (an install for one user) those are
# the user's folders, else the system's; VEXTORO_BROWSER_HOSTS chooses
# otherwise. DESTDIR is honoured.
set(mode "${VEXTORO_BROWSER_HOSTS}")
if(mode STREQUAL "auto")
  set(mode system)
  set(home "$ENV{HOME}")
  if("$ENV{DESTDIR}" STREQUAL "" AND IS_ABSOLUTE "${home}")
    cmake_path(IS_PREFIX home "${CMAKE_INSTALL_PREFIX}" NORMALIZE inside_home)
    if(inside_home)
      set(mode user)
    endif()
  endif()
endif()
if(mode STREQUAL "none")
  return()
elseif(mode STREQUAL "user")
  set(config "$ENV{XDG_CONFIG_HOME}")
  if(NOT IS_ABSOLUTE "${config}")
    set(config "$ENV{HOME}/.config")
  endif()
  set(chromium_dir "${config}/chromium/NativeMessagingHosts")
  set(firefox_dir "$ENV{HOME}/.mozilla/native-messaging-hosts")
elseif(mode STREQUAL "system")
  set(chromium_dir "/etc/chromium/native-messaging-hosts")
  set(firefox_dir "/usr/lib/mozilla/native-messaging-hosts")
else()
  message(FATAL_ERROR "VEXTORO_BROWSER_HOSTS is \"${mode}\"; it takes auto, user, system or none")
endif()

set(program "${CMAKE_INSTALL_PREFIX}/${VEXTORO_INSTALL_BINDIR}/vextoro")
cmake_path(NORMAL_PATH program)
string(REPLACE "\\" "\\\\" program_json "${program}")
string(REPLACE "\"" "\\\"" program_json "${program_json}")
set(common "  \"name\": \"${VEXTORO_NATIVE_HOST_NAME}\",
  \"description\": \"Vextoro download manager: links from the browser\",
  \"path\": \"${program_json}\",
  \"type\": \"stdio\",")
# Written aside first, where no other install of the same build writes.
string(RANDOM LENGTH 16 staging)
set(staging "${VEXTORO_HOSTS_STAGING}/${staging}")
set(manifest "${staging}/${VEXTORO_NATIVE_HOST_NAME}.json")
file(WRITE "${manifest}" "{
${common}
  \"allowed_origins\": [\"chrome-extension://${VEXTORO_CHROMIUM_EXTENSION_ID}/\"]
}
")
file(INSTALL DESTINATION "${chromium_dir}" TYPE FILE FILES "${manifest}")
file(WRITE "${manifest}" "{
${common}
  \"allowed_extensions\": [\"${VEXTORO_FIREFOX_EXTENSION_ID}\"]
}
")
file(INSTALL DESTINATION "${firefox_dir}" TYPE FILE FILES "${manifest}")
file(REMOVE_RECURSE "${staging}")
