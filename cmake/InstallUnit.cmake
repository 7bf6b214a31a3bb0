# Run by `cmake --install` (the prefix is only final then): installs the
# systemd unit dist/corvane.service with the paths of this prefix in place of
# the packaged ones (/usr/bin, /etc/corvane).
# In: CORVANE_UNIT_SOURCE, CORVANE_UNIT_BUILD (a scratch copy),
#     CORVANE_UNIT_DIR, CORVANE_BINDIR, CORVANE_SYSCONFDIR (each absolute, or
#     relative to the prefix; the system configuration of the prefix /usr is
#     /etc, as in GNUInstallDirs).
function(corvane_full_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(${var} "/etc" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

corvane_full_path(bindir "${CORVANE_BINDIR}")
corvane_full_path(sysconfdir "${CORVANE_SYSCONFDIR}")
corvane_full_path(unitdir "${CORVANE_UNIT_DIR}")
file(READ "${CORVANE_UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/" "${bindir}/" unit "${unit}")
string(REPLACE "/etc/corvane/" "${sysconfdir}/corvane/" unit "${unit}")
get_filename_component(scratch "${CORVANE_UNIT_BUILD}" DIRECTORY)
file(MAKE_DIRECTORY "${scratch}")
file(WRITE "${CORVANE_UNIT_BUILD}" "${unit}")
file(INSTALL "${CORVANE_UNIT_BUILD}" DESTINATION "${unitdir}")
