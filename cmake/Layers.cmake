# The folders of the tree, from the bottom layer up, each with the folders it may include and
# link. A file belongs to the longest folder of the table its path starts with; a folder may
# always use itself. Every folder named on the right must stand above its user in the table,
# so the table itself has no cycle, and a file that reaches up or sideways out of its row
# fails the layer check (CheckLayers.cmake) and the configure step (velmora_check_layer_links).
# tests/, bench/ and scripts/ stand above everything and are not checked.
set(VELMORA_LAYERS
  "base|"
  "mediatypes|"
  "bridge|"
  # The device programs and their contracts: the app links their client libraries.
  "audio-helper|base"
  "audio-plugin|base audio-helper"
  "camera-extension|base mediatypes"
  # The app's platform layer: the only folder that speaks to FFmpeg, PipeWire, X11 and D-Bus.
  "Velmora/platform|base mediatypes"
  # The widget kit: Qt and base only, so every screen, the Qt sides of capture, recording and
  # calls (the picker, the save panel, the voice chips) and the installer can use it.
  "Velmora/ui/midnight|base"
  "Velmora/media|base mediatypes bridge Velmora/platform"
  "Velmora/capture|base mediatypes bridge Velmora/platform Velmora/media Velmora/ui/midnight"
  "Velmora/recording|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/ui/midnight"
  "Velmora/endpoints|base Velmora/platform"
  "Velmora/sessions|base mediatypes bridge Velmora/platform Velmora/media Velmora/endpoints"
  "VelmoraRecording|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/recording Velmora/endpoints Velmora/sessions"
  "Velmora/calls|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/endpoints Velmora/sessions Velmora/ui/midnight"
  "Velmora/control|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/recording Velmora/endpoints Velmora/sessions VelmoraRecording Velmora/calls"
  "Velmora/avfeed|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture audio-helper camera-extension"
  "Velmora/ui/shell|base mediatypes Velmora/platform Velmora/media Velmora/capture Velmora/endpoints Velmora/sessions Velmora/ui/midnight"
  "Velmora/ui/camera|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/recording Velmora/endpoints Velmora/sessions VelmoraRecording Velmora/calls Velmora/control Velmora/ui/midnight"
  "Velmora/ui/viewer|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/recording Velmora/endpoints Velmora/sessions Velmora/calls Velmora/control Velmora/ui/midnight Velmora/avfeed"
  "Velmora/app|base mediatypes bridge Velmora/platform Velmora/media Velmora/capture Velmora/recording Velmora/endpoints Velmora/sessions VelmoraRecording Velmora/calls Velmora/control Velmora/ui/midnight Velmora/avfeed Velmora/ui/shell Velmora/ui/camera Velmora/ui/viewer"
  "installer|base audio-helper Velmora/ui/midnight"
)

# Splits the table into VELMORA_LAYER_FOLDERS and VELMORA_LAYER_USES_<index>; fails when a
# row names a folder that is not above it (an upward edge in the table, hence a cycle).
function(velmora_read_layers)
  set(folders "")
  set(index 0)
  foreach(row ${VELMORA_LAYERS})
    string(REPLACE "|" ";" parts "${row}")
    list(GET parts 0 folder)
    list(LENGTH parts n)
    set(uses "")
    if(n GREATER 1)
      list(GET parts 1 usesText)
      string(REPLACE " " ";" uses "${usesText}")
    endif()
    foreach(use ${uses})
      list(FIND folders "${use}" below)
      if(below EQUAL -1)
        message(FATAL_ERROR "Layer table: ${folder} uses ${use}, which is not a folder above it in the table")
      endif()
    endforeach()
    list(APPEND folders "${folder}")
    set(VELMORA_LAYER_USES_${index} "${uses}" PARENT_SCOPE)
    math(EXPR index "${index} + 1")
  endforeach()
  set(VELMORA_LAYER_FOLDERS "${folders}" PARENT_SCOPE)
endfunction()

# The table's folder a path (relative to the checkout) belongs to, or "" for none.
function(velmora_layer_of path out)
  set(best "")
  set(bestLength 0)
  foreach(folder ${VELMORA_LAYER_FOLDERS})
    string(LENGTH "${folder}" length)
    string(SUBSTRING "${path}/" 0 ${length} head)
    if(head STREQUAL folder AND length GREATER bestLength)
      string(SUBSTRING "${path}/" ${length} 1 next)
      if(next STREQUAL "/")
        set(best "${folder}")
        set(bestLength ${length})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# True in `out` when `from` may use `to` (the same folder, or one its row names).
function(velmora_layer_allows from to out)
  if(from STREQUAL to)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  list(FIND VELMORA_LAYER_FOLDERS "${from}" index)
  list(FIND VELMORA_LAYER_USES_${index} "${to}" found)
  if(found EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Configure-time check of the links: no library of ours links a folder its row does not name.
function(velmora_check_layer_links)
  velmora_read_layers()
  set(pending ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(dirTargets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${dirTargets})
    list(APPEND pending ${subdirs})
  endwhile()
  set(violations "")
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    velmora_layer_of("${rel}" from)
    if(NOT from)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(REMOVE_DUPLICATES links)
    foreach(link ${links})
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(linkDir ${link} SOURCE_DIR)
      file(RELATIVE_PATH linkRel ${PROJECT_SOURCE_DIR} ${linkDir})
      velmora_layer_of("${linkRel}" to)
      if(NOT to)
        continue()
      endif()
      velmora_layer_allows("${from}" "${to}" allowed)
      if(NOT allowed)
        string(APPEND violations "  ${target} (${from}) links ${link} (${to})\n")
      endif()
    endforeach()
  endforeach()
  if(violations)
    message(FATAL_ERROR "Links against the layer order (cmake/Layers.cmake):\n${violations}")
  endif()
endfunction()
