# brevindo_module(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [EXCLUDE file...])
# Builds every .cpp in src/<name>/ (and src/<name>/linux/ on Linux), except the files
# listed after EXCLUDE (built into a library of their own), into the static library
# brevindo_<name>. Include paths are rooted at src/, so code includes
# "label/zpl_gfa.h", "logging/app_logger.h" and so on.
function(brevindo_module name)
  cmake_parse_arguments(M "" "" "PUBLIC_LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(x IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(UNIX AND NOT APPLE)
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.h)
  elseif(WIN32)
    file(GLOB plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.h)
  endif()
  add_library(brevindo_${name} STATIC ${srcs} ${plat})
  target_include_directories(brevindo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brevindo_${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS} brevindo_warnings)
endfunction()
