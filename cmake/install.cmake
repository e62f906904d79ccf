# Installation and Debian packages.
#   cmake --install BUILD --prefix P    libraries (with sonames), headers,
#     pkg-config and CMake package files, programs, Python package;
#   cpack -G DEB (in BUILD)             one package per component.
# The package files find their installation relative to themselves, so an
# installation under any prefix (or DESTDIR) works without edits.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KDM_PY_DIR lib/python3/dist-packages)
set(KDM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(KDM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(KDM_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/kaldomeris)

# Relative paths from one install directory to another.
function(kdm_relative out from to)
  file(RELATIVE_PATH rel /kdm-root/${from} /kdm-root/${to})
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Libraries: the runtime files in `runtime`, the link name in `dev`.
install(TARGETS kdmdbi kdmdci
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/dblib/include/kdmdbi.h ${PROJECT_SOURCE_DIR}/piclib/include/kdmdci.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

kdm_relative(KDM_PC_TO_PREFIX ${KDM_PKGCONFIG_DIR} "")
kdm_relative(KDM_CMAKE_TO_PREFIX ${KDM_CMAKE_DIR}/KdmDBI "")
foreach(pkg IN ITEMS kdmdbi kdmdci)
  if(pkg STREQUAL kdmdbi)
    set(KDM_PC_NAME KdmDBI)
    set(KDM_PC_DESCRIPTION "Database interface of the Kaldomeris recorders")
    set(KDM_PC_VERSION 3.1.0)
    set(KDM_PC_PRIVATE "-lpthread")
  else()
    set(KDM_PC_NAME KdmDCI)
    set(KDM_PC_DESCRIPTION "Picture library of the Kaldomeris recorders")
    set(KDM_PC_VERSION 1.5.0)
    set(KDM_PC_PRIVATE "-lpthread")
  endif()
  set(KDM_PC_LIB ${pkg})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kdm.pc.in ${CMAKE_BINARY_DIR}/install/${pkg}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pkg}.pc DESTINATION ${KDM_PKGCONFIG_DIR} COMPONENT dev)

  set(KDM_CM_PACKAGE ${KDM_PC_NAME})
  set(KDM_CM_TARGET ${pkg})
  set(KDM_CM_SONAME lib${pkg}.so)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/KdmConfig.cmake.in
    ${CMAKE_BINARY_DIR}/install/${KDM_PC_NAME}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/${KDM_PC_NAME}ConfigVersion.cmake
    VERSION ${KDM_PC_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/install/${KDM_PC_NAME}Config.cmake
                ${CMAKE_BINARY_DIR}/install/${KDM_PC_NAME}ConfigVersion.cmake
    DESTINATION ${KDM_CMAKE_DIR}/${KDM_PC_NAME} COMPONENT dev)
endforeach()

# Programs find the libraries beside their installation, not through
# LD_LIBRARY_PATH.
kdm_relative(KDM_BIN_TO_LIB ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
set_target_properties(kdmtool PROPERTIES INSTALL_RPATH "$ORIGIN/${KDM_BIN_TO_LIB}")
install(TARGETS kdmtool kdmrecorder kdm-backupgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT tools)

# Dokvira reads param1.dat beside its executable: both in a directory of
# their own, the command a link to it.
if(TARGET dokvira)
  kdm_relative(KDM_PRIVATE_TO_LIB ${KDM_PRIVATE_DIR} ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(dokvira PROPERTIES INSTALL_RPATH "$ORIGIN/${KDM_PRIVATE_TO_LIB}")
  install(TARGETS dokvira RUNTIME DESTINATION ${KDM_PRIVATE_DIR} COMPONENT dokvira)
  install(FILES ${PROJECT_SOURCE_DIR}/station/param1.dat DESTINATION ${KDM_PRIVATE_DIR}
    COMPONENT dokvira)
  kdm_relative(KDM_BIN_TO_PRIVATE ${CMAKE_INSTALL_BINDIR} ${KDM_PRIVATE_DIR})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install/bin)
  file(CREATE_LINK ${KDM_BIN_TO_PRIVATE}/dokvira ${CMAKE_BINARY_DIR}/install/bin/dokvira SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install/bin/dokvira DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT dokvira)
endif()

# The Python package, with the way from it to the libraries.
kdm_relative(KDM_PY_TO_LIB ${KDM_PY_DIR}/kaldomeris ${CMAKE_INSTALL_LIBDIR})
file(WRITE ${CMAKE_BINARY_DIR}/install/_install.py
  "# Written by the installation: the libraries, relative to this package.\n"
  "LIBDIR = \"${KDM_PY_TO_LIB}\"\n")
install(FILES ${PROJECT_SOURCE_DIR}/python/kaldomeris/__init__.py
              ${PROJECT_SOURCE_DIR}/python/kaldomeris/_native.py
              ${CMAKE_BINARY_DIR}/install/_install.py
  DESTINATION ${KDM_PY_DIR}/kaldomeris COMPONENT python)

# Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kaldomeris)
set(CPACK_PACKAGE_VENDOR "Kaldomeris project")
set(CPACK_PACKAGE_CONTACT "Kaldomeris maintainers <maintainers@kaldomeris.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
if(TARGET dokvira)
  list(APPEND CPACK_COMPONENTS_ALL dokvira)
endif()
set(KDM_DEB_VERSION "${CPACK_PACKAGE_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkaldomeris3)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Kaldomeris recorder libraries KdmDBI and KdmDCI")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkaldomeris-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkaldomeris3 (= ${KDM_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Kaldomeris libraries: headers, pkg-config and CMake files")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kaldomeris-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "libkaldomeris3 (= ${KDM_DEB_VERSION}), libreadline8, libjpeg62-turbo, libc6, libstdc++6")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "kdmtool, the kdmrecorder service and kdm-backupgen")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kaldomeris)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libkaldomeris3 (>= ${KDM_DEB_VERSION}), python3")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of the Kaldomeris libraries")
set(CPACK_DEBIAN_DOKVIRA_PACKAGE_NAME dokvira)
set(CPACK_DEBIAN_DOKVIRA_PACKAGE_DEPENDS
  "libkaldomeris3 (= ${KDM_DEB_VERSION}), libqt6widgets6, libqt6gui6, libqt6core6, libqt6concurrent6, libx11-6")
set(CPACK_DEBIAN_DOKVIRA_PACKAGE_RECOMMENDS "fonts-hosny-amiri")
set(CPACK_COMPONENT_DOKVIRA_DESCRIPTION "Dokvira, the document-check station")
include(CPack)
