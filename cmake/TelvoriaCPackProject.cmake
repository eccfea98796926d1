# Read by cpack for each generator: which install components go in.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL runtime debian)
else()
  # The portable copy: the install tree with the libraries it must carry,
  # under one top directory.
  set(CPACK_COMPONENTS_ALL runtime bundle)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
