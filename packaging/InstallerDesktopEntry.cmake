# Run by cmake --install: writes the installer's desktop entry for the prefix being installed
# (which --prefix may change from the configured one). The Exec value is quoted only where it
# must be: xdg-open runs its first word as it stands.
set(program "${CMAKE_INSTALL_PREFIX}/${VELMORA_AV_BINDIR}/velmora-av")
if(program MATCHES "[ \t\"`$\\\\]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
endif()
set(VELMORA_AV_PROGRAM "${program}")
configure_file("${VELMORA_DESKTOP_IN}" "${VELMORA_DESKTOP_OUT}" @ONLY)
