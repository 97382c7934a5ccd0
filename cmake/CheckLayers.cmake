# The layer rules the compiler cannot see on its own. Run as a test and as part of every build:
#   cmake -DSOURCE_DIR=<checkout> -P cmake/CheckLayers.cmake
# It fails, naming each file and line, when
# - a file includes a header of a folder its row of the layer table (Layers.cmake) does not
#   name: an upward or sideways include, hence any include cycle between folders;
# - a file of the app outside Velmora/platform/ includes an FFmpeg, PipeWire/SPA, X11,
#   D-Bus/sd-bus, Avahi, libsecret or WebRTC audio-processing header, or a header of our
#   PipeWire layer (reached through the interfaces in the platform root).
# - product code outside the widget kit (Velmora/ui/midnight/) makes a QLabel or a tooltip
#   that Qt may read as rich text: a `new QLabel`, a QLabel subclass that never calls
#   showPlainText(), Qt::AutoText or Qt::RichText, a tooltip not made by plainToolTip(), or an
#   "&" doubled by hand. Names, chat, titles and error texts of others reach these widgets, and
#   rich text would hide the app's words, open links or read an <img> of a device file.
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

# Labels and tooltips outside the kit: only the kit's plain-text path makes them.
set(richText "")
foreach(source ${sources})
  if(source MATCHES "^Velmora/ui/midnight/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "QLabel|Qt::AutoText|Qt::RichText|ToolTip|showPlainText|replace[ \t]*\\(")
  set(plainSubclass FALSE)
  set(subclassLine "")
  foreach(line ${lines})
    string(STRIP "${line}" shown)
    if(line MATCHES "new[ \t]+QLabel[ \t]*[(;{]")
      string(APPEND richText "  ${source}: ${shown}\n    make it with plainTextLabel()\n")
    endif()
    if(line MATCHES "Qt::(AutoText|RichText)")
      string(APPEND richText "  ${source}: ${shown}\n    outside text is shown as plain text\n")
    endif()
    if(line MATCHES "(setToolTip[ \t]*\\(|Qt::ToolTipRole)" AND NOT line MATCHES "plainToolTip[ \t]*\\(|setToolTip[ \t]*\\([ \t]*(QString[ \t]*\\([ \t]*\\)|\\{\\})[ \t]*\\)")
      string(APPEND richText "  ${source}: ${shown}\n    make the tooltip with plainToolTip()\n")
    endif()
    if(line MATCHES "replace[ \t]*\\([ \t]*(QLatin1Char[ \t]*\\()?['\"]&['\"]")
      string(APPEND richText "  ${source}: ${shown}\n    show an \"&\" with withShownAmpersands()\n")
    endif()
    if(line MATCHES "public[ \t]+QLabel([^A-Za-z0-9_]|$)")
      set(subclassLine "${shown}")
    endif()
    if(line MATCHES "showPlainText[ \t]*\\(")
      set(plainSubclass TRUE)
    endif()
  endforeach()
  # A subclass declared in a header makes itself plain in its source file.
  string(REGEX REPLACE "\\.h$" ".cpp" body "${source}")
  if(subclassLine AND NOT plainSubclass AND NOT body STREQUAL source AND EXISTS ${SOURCE_DIR}/${body})
    file(STRINGS ${SOURCE_DIR}/${body} calls REGEX "showPlainText[ \t]*\\(")
    if(calls)
      set(plainSubclass TRUE)
    endif()
  endif()
  if(subclassLine AND NOT plainSubclass)
    string(APPEND richText "  ${source}: ${subclassLine}\n    call showPlainText() on the label before its text is set\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "System media, display or bus headers (or the PipeWire layer's own) outside Velmora/platform/:\n${violations}"
                      "Put the use behind a small interface in Velmora/platform/.")
endif()
if(upward)
  message(FATAL_ERROR "Includes against the layer order (cmake/Layers.cmake):\n${upward}"
                      "Move the type down to a folder both can use, or hand it in through an interface.")
endif()
if(richText)
  message(FATAL_ERROR "Labels or tooltips outside the widget kit that Qt may read as rich text:\n${richText}"
                      "Use the kit's plain-text path (Velmora/ui/midnight/MidnightPlainText.h).")
endif()
list(LENGTH sources count)
message(STATUS "CheckLayers: ${count} files checked")
