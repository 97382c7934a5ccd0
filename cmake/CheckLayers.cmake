# The layer rules the compiler cannot see on its own. Run as a test and as part of every build:
#   cmake -DSOURCE_DIR=<checkout> -P cmake/CheckLayers.cmake
# It fails, naming each file and line, when
# - a file includes a header of a folder its row of the layer table (Layers.cmake) does not
#   name: an upward or sideways include, hence any include cycle between folders;
# - a file of the app outside Velmora/platform/ includes an FFmpeg, PipeWire/SPA, X11,
#   D-Bus/sd-bus, Avahi, libsecret or WebRTC audio-processing header, or a header of our
#   PipeWire layer (reached through the interfaces in the platform root).
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: pass -DSOURCE_DIR=<checkout>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
velmora_read_layers()

set(forbidden "^[ \t]*#[ \t]*include[ \t]*[<\"](libav[a-z]*|libsw[a-z]*|pipewire|spa|X11|dbus|systemd|avahi-[a-z]*|libsecret|webrtc|webrtc_audio_processing|Velmora/platform/pipewire)/")
set(globs "")
foreach(folder ${VELMORA_LAYER_FOLDERS})
  foreach(ext h hpp cpp c)
    list(APPEND globs ${SOURCE_DIR}/${folder}/*.${ext})
  endforeach()
endforeach()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${globs})
list(REMOVE_DUPLICATES sources)

# The folder of a path, remembered per directory (a few hundred directories, many includes).
macro(layer_of_cached path out)
  get_filename_component(_dir "${path}" DIRECTORY)
  string(MAKE_C_IDENTIFIER "${_dir}" _key)
  if(NOT DEFINED _layer_${_key})
    velmora_layer_of("${_dir}" _found)
    set(_layer_${_key} "${_found}")
  endif()
  set(${out} "${_layer_${_key}}")
endmacro()

set(violations "")
set(upward "")
foreach(source ${sources})
  layer_of_cached("${source}" from)
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    if(line MATCHES "${forbidden}" AND source MATCHES "^(Velmora|VelmoraRecording)/" AND NOT source MATCHES "^Velmora/platform/")
      string(STRIP "${line}" shown)
      string(APPEND violations "  ${source}: ${shown}\n")
    endif()
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      layer_of_cached("${target}" to)
      if(to)
        velmora_layer_allows("${from}" "${to}" allowed)
        if(NOT allowed)
          string(APPEND upward "  ${source} (${from}) includes ${target} (${to})\n")
        endif()
      endif()
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "System media, display or bus headers (or the PipeWire layer's own) outside Velmora/platform/:\n${violations}"
                      "Put the use behind a small interface in Velmora/platform/.")
endif()
if(upward)
  message(FATAL_ERROR "Includes against the layer order (cmake/Layers.cmake):\n${upward}"
                      "Move the type down to a folder both can use, or hand it in through an interface.")
endif()
list(LENGTH sources count)
message(STATUS "CheckLayers: ${count} files checked")
