# Installation layout and the Debian package (`make package`, CPack).
#
#   /usr/lib/brevindo/brevindo          the program, with its plug-ins beside it
#   /usr/lib/brevindo/brevindo-pdf-worker   the PDF renderer the program starts
#   /usr/lib/brevindo/lib*.so           plug-ins (hotplex), loaded from the program's folder
#   /usr/bin/brevindo                   link to the program
#   /usr/share/applications/brevindo.desktop, hicolor icons
#   /usr/lib/systemd/user/brevindo.service   the windowless agent, enabled for every user
include(GNUInstallDirs)

# `cpack` installs only what is already built; it must not build the whole tree (tests,
# benchmarks) first. `make package` builds brevindo_packaged beforehand.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_libdir ${CMAKE_INSTALL_LIBDIR})
if(_libdir MATCHES "^lib/")
  set(_libdir lib) # no multiarch folder for a private program folder
endif()
set(BREVINDO_PRIVATE_DIR ${_libdir}/brevindo)

add_custom_target(brevindo_packaged DEPENDS brevindo brevindo-pdf-worker)
install(TARGETS brevindo RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
# The program renders PDFs through this helper, which it starts from its own folder.
install(TARGETS brevindo-pdf-worker RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
# Plug-ins built by this tree are shipped beside the program; looked up once the whole
# tree is read, wherever their folders are added.
function(brevindo_install_plugins)
  foreach(plugin hotplex)
    if(TARGET ${plugin})
      add_dependencies(brevindo_packaged ${plugin})
      install(TARGETS ${plugin} LIBRARY DESTINATION ${BREVINDO_PRIVATE_DIR} RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL brevindo_install_plugins)

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK ../${BREVINDO_PRIVATE_DIR}/brevindo ${CMAKE_BINARY_DIR}/package/brevindo SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package/brevindo DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_linux ${PROJECT_SOURCE_DIR}/resources/linux)
install(FILES ${_linux}/brevindo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_linux}/brevindo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_linux}/brevindo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES ${_linux}/brevindo.service DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevindo)
set(CPACK_PACKAGE_VENDOR "Brevindo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print agent for thermal label printers")
set(CPACK_PACKAGE_DESCRIPTION "Local HTTP API that turns label images and PDFs into ZPL or PPLA jobs and prints them on thermal label printers over TCP or USB; a desktop window and a windowless agent started in every user session.")
set(CPACK_PACKAGE_CONTACT "Brevindo <suporte@brevindo.com.br>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# Loaded at run time rather than linked: QML modules, image plug-ins, fonts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript, qml6-module-qtquick-dialogs, qml6-module-qtqml, qt6-image-formats-plugins, fonts-inter, fonts-material-design-icons-iconfont")
# pkexec asks for the administrator when an update package is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_linux}/debian/postinst ${_linux}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
