# Where installed files go, fixed once for the whole project. The programs find what ships
# with them relative to their own folder, so the same relative path serves the install rules
# and the programs, for every prefix (Debian's /usr puts libraries in lib/<multiarch>).
include(GNUInstallDirs)

# The PipeWire module the audio helper installs from, below the install prefix.
set(VELMORA_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/velmora-av)
# The same folder as the programs in bin/ see it ("../lib/velmora-av", or
# "../lib/x86_64-linux-gnu/velmora-av" under /usr); the build tree keeps that layout.
file(RELATIVE_PATH VELMORA_PLUGIN_DIR_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/velmora-av)
cmake_path(APPEND PROJECT_BINARY_DIR bin ${VELMORA_PLUGIN_DIR_FROM_BIN} OUTPUT_VARIABLE VELMORA_PLUGIN_BUILD_DIR)
cmake_path(NORMAL_PATH VELMORA_PLUGIN_BUILD_DIR)
# The systemd user units that ship with the programs (the installer links them from here).
set(VELMORA_UNIT_INSTALL_DIR lib/systemd/user)
