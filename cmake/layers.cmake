# Each folder of src/ is a layer: one library that links only the layers below it. A layer's
# headers are seen only by the targets that link it, so an include that points up (from
# src/serial/ to a program's header, say) does not compile. The include folder a layer exposes
# holds nothing but a link named after the layer's folder to that folder: "serial/serial_link.h"
# is found through schaltix_serial, and no target has all of src/ on its include path.
function(schaltix_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  if(ARGN)
    add_library(${target} STATIC ${ARGN})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PRIVATE schaltix_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
  endif()
endfunction()

# The programs stay where scripts and packages look for them, in build/PRESET/src/, whichever
# folder defines them.
function(schaltix_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${target} PRIVATE schaltix_warnings)
endfunction()
