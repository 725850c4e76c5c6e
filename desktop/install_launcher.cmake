# Runs at install time: writes the launcher entry and the D-Bus service with
# the program's full path under the prefix given then. Expects
# FOLVANE_LAUNCHER_SOURCES (the folder of the *.in files), FOLVANE_LAUNCHER_BINDIR
# and FOLVANE_LAUNCHER_DATADIR (relative to the prefix, or absolute).
if(IS_ABSOLUTE "${FOLVANE_LAUNCHER_BINDIR}")
  set(FOLVANE_PROGRAM "${FOLVANE_LAUNCHER_BINDIR}/folvane")
else()
  set(FOLVANE_PROGRAM "${CMAKE_INSTALL_PREFIX}/${FOLVANE_LAUNCHER_BINDIR}/folvane")
endif()
if(IS_ABSOLUTE "${FOLVANE_LAUNCHER_DATADIR}")
  set(_share "$ENV{DESTDIR}${FOLVANE_LAUNCHER_DATADIR}")
else()
  set(_share "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${FOLVANE_LAUNCHER_DATADIR}")
endif()

# Both files split their command line as a shell does: a path with blanks or
# other special characters is quoted; one with characters that would need
# escapes inside the quotes is refused rather than written wrongly.
set(FOLVANE_PROGRAM_COMMAND "${FOLVANE_PROGRAM}")
if(FOLVANE_PROGRAM MATCHES "[\"`$\\\\]")
  message(FATAL_ERROR "Installationspfad mit \", `, $ oder \\ wird nicht unterstützt: ${FOLVANE_PROGRAM}")
elseif(FOLVANE_PROGRAM MATCHES "[ \t'<>~|&;*?#()]")
  set(FOLVANE_PROGRAM_COMMAND "\"${FOLVANE_PROGRAM}\"")
endif()

foreach(_pair "applications;de.folvane.Folvane.desktop"
              "dbus-1/services;de.folvane.Folvane.service")
  list(GET _pair 0 _dir)
  list(GET _pair 1 _name)
  message(STATUS "Installing: ${_share}/${_dir}/${_name}")
  configure_file("${FOLVANE_LAUNCHER_SOURCES}/${_name}.in"
                 "${_share}/${_dir}/${_name}" @ONLY)
  # Listed in install_manifest.txt with the other installed files.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_share}/${_dir}/${_name}")
endforeach()
