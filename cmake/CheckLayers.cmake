# The layer rule the compiler cannot see on its own: only Velmora/platform/ speaks to the
# system's media, display and bus libraries. Run as a test:
#   cmake -DSOURCE_DIR=<checkout> -P cmake/CheckLayers.cmake
# and fails, naming each file and line, when a file of the app outside the platform layer
# includes an FFmpeg, PipeWire/SPA, X11, D-Bus/sd-bus, Avahi, libsecret or WebRTC audio-processing header,
# or a header of our PipeWire layer (reached through the interfaces in the platform root).
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: pass -DSOURCE_DIR=<checkout>")
endif()

set(forbidden "^[ \t]*#[ \t]*include[ \t]*[<\"](libav[a-z]*|libsw[a-z]*|pipewire|spa|X11|dbus|systemd|avahi-[a-z]*|libsecret|webrtc|webrtc_audio_processing|Velmora/platform/pipewire)/")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/Velmora/*.h ${SOURCE_DIR}/Velmora/*.hpp ${SOURCE_DIR}/Velmora/*.cpp ${SOURCE_DIR}/Velmora/*.c
  ${SOURCE_DIR}/VelmoraRecording/*.h ${SOURCE_DIR}/VelmoraRecording/*.cpp)

set(violations "")
foreach(source ${sources})
  if(source MATCHES "^Velmora/platform/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "${forbidden}")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND violations "  ${source}: ${line}\n")
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "System media, display or bus headers (or the PipeWire layer's own) outside Velmora/platform/:\n${violations}"
                      "Put the use behind a small interface in Velmora/platform/.")
endif()
list(LENGTH sources count)
message(STATUS "CheckLayers: ${count} files of the app checked")
