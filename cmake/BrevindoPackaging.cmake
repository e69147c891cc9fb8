# Installation layout and the Debian package (`make package`, CPack).
#
#   /usr/lib/brevindo/brevindo          the program, with its plug-ins beside it
#   /usr/lib/brevindo/brevindo-pdf-worker   the PDF renderer the program starts
#   /usr/lib/brevindo/brevindo-install-update   installs update packages as the administrator
#   /usr/share/polkit-1/actions/br.com.brevindo.install-update.policy   who may run it (pkexec)
#   /usr/lib/brevindo/lib*.so           plug-ins (hotplex), loaded from the program's folder
#   /usr/bin/brevindo                   link to the program
#   /usr/share/applications/brevindo.desktop, hicolor icons
#   /usr/lib/systemd/user/brevindo.service   the windowless agent, enabled for every user
#
# Two packages: `brevindo` with optimised, stripped programs, and `brevindo-dbgsym` with
# their debug information (found by build id).
include(GNUInstallDirs)

# `cpack` installs only what is already built; it must not build the whole tree (tests,
# benchmarks) first. `make package` builds brevindo_packaged beforehand.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_libdir ${CMAKE_INSTALL_LIBDIR})
if(_libdir MATCHES "^lib/")
  set(_libdir lib) # no multiarch folder for a private program folder
endif()
set(BREVINDO_PRIVATE_DIR ${_libdir}/brevindo)

add_custom_target(brevindo_packaged DEPENDS brevindo brevindo-pdf-worker brevindo-install-update)
install(TARGETS brevindo RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
# The program renders PDFs through this helper, which it starts from its own folder.
install(TARGETS brevindo-pdf-worker RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
# The privileged installer of updates, and the polkit action that lets pkexec start it.
install(TARGETS brevindo-install-update RUNTIME DESTINATION ${BREVINDO_PRIVATE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/br.com.brevindo.install-update.policy.in
               ${CMAKE_BINARY_DIR}/package/br.com.brevindo.install-update.policy @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/br.com.brevindo.install-update.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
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
# Debug information goes to brevindo-dbgsym (objcopy --only-keep-debug, by build id); the
# programs in brevindo are stripped with a .gnu_debuglink to it. CPack must see them
# unstripped for that, so CPACK_STRIP_FILES stays off.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# Loaded at run time rather than linked, so no library scan finds them: the QML modules
# our views import, with everything those modules and Qt's own file dialog import in turn
# (the scanner follows them), the image plug-ins (WEBP, TIFF) and the fonts drawn with:
# Inter, the Material icons and colour emoji for the titles.
include(${CMAKE_CURRENT_LIST_DIR}/BrevindoQmlPackages.cmake)
brevindo_qml_packages(_qml_packages ${PROJECT_SOURCE_DIR}/src/ui/qml ${CMAKE_BINARY_DIR}/package/qml-imports.txt)
list(APPEND _qml_packages qt6-image-formats-plugins fonts-inter fonts-material-design-icons-iconfont fonts-noto-color-emoji)
list(REMOVE_DUPLICATES _qml_packages)
list(SORT _qml_packages)
list(JOIN _qml_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# pkexec asks for the administrator when an update package is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_linux}/debian/postinst ${_linux}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
