# One static library per layer. A layer sees the headers of the layers it names in USES
# and its own, nothing else: each library's include root is a folder in the build tree
# that holds one forwarding header per header of its source folder. An include of a
# layer above (or of one not named) therefore does not compile. Links run downward and
# PRIVATE, so a layer names every layer whose headers it reads, including those its
# used headers read in turn.
#
#   kx_layer(<target> FOLDER <source folders> SOURCES <files> [USES <layer targets>]
#            [LIBS <libraries whose headers the layer's headers use>]
#            [PRIVATE_LIBS <libraries used only inside>])
function(kx_layer target)
  cmake_parse_arguments(L "" "" "FOLDER;SOURCES;USES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  foreach(folder ${L_FOLDER})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    set(wanted "")
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      list(APPEND wanted ${root}/${folder}/${name})
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${root}/${folder}/${name} CONTENT "#include \"${header}\"\n")
    endforeach()
    # A header that was removed or moved must not stay reachable through its old forward.
    file(GLOB present ${root}/${folder}/*.h)
    foreach(old ${present})
      if(NOT old IN_LIST wanted)
        file(REMOVE ${old})
      endif()
    endforeach()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE ${L_USES} ${L_PRIVATE_LIBS} PUBLIC ${L_LIBS})
endfunction()
