# Packages of the installed product.
#
# `cpack -G DEB` in a tree configured for the prefix /usr (the deb preset)
# makes three Debian packages from the install components:
#   vyx-tools   (component tools): the programs, their manual pages, the
#               device-side runtime source and model configuration under
#               share/vyx, the fleet check's unit and timer and the udev rule;
#   libvyx-dev  (component development): headers, static libraries, the CMake
#               package and the pkg-config files, in the multiarch directory;
#   python3-vyx (component python): the Python package vyx (its native
#               module, stubs and pytest plugin) in /usr/lib/python3/dist-packages.
# Each carries its copyright file and changelog.Debian.gz; those are installed
# only by component installs, so `cmake --install` and `cpack -G TGZ` (one
# archive of everything) stay as they were.
set(VYX_DEB_MAINTAINER "VYX developers <vyx-developers@example.org>" CACHE STRING
  "Maintainer field of the Debian packages and of their changelog: Name <address>")
set(VYX_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(CPACK_PACKAGE_NAME vyx)
set(CPACK_PACKAGE_VENDOR "VYX developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_GENERATOR DEB)
# Programs are stripped; static libraries keep their symbols.
set(CPACK_STRIP_FILES ON)
# Generator-specific settings, applied when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_VYX_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_VYX_PYTHON ${VYX_PYTHON})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VYX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VYX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vyx)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Both take over the files of the one package "vyx" that versions up to
# 0.3.0 were packed into.
foreach(component IN ITEMS TOOLS DEVELOPMENT)
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS "vyx (<< 0.3.0-1)")
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES "vyx (<< 0.3.0-1)")
endforeach()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vyx-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The programs' shared libraries (libelf, libedit, zlib, zstd, libcrypto, fmt, ...)
# found by dpkg-shlibdeps; adduser for the maintainer script.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/vyx-tools/postinst)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION [=[bring-up probe and device check for the VYX tiled accelerator
stallmark loads a probe onto every tile of a VYX device and reports the
tiles that did not stop where expected; vyx-diag runs the same check for
a fleet, with JSON, SVG and Prometheus reports, vyx-debug opens any tile
in a debugger with gdb's commands, and vyx-config-image writes a board's
configuration image.

The package holds a systemd unit and timer for a periodic vyx-diag run
(installed, not enabled) and a udev rule that gives /dev/vyx* to the
group vyx. It creates that group and the system user vyx-diag.]=])

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvyx-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Exactly the packages its pkg-config and CMake files look up (cmake/vyx.cmake).
get_property(_vyx_dev_depends GLOBAL PROPERTY VYX_DEBIAN_DEV_DEPENDS)
list(JOIN _vyx_dev_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [=[host stack libraries of the VYX tiled accelerator (development)
The static libraries of the VYX host stack (vyx::runtime, vyx::driver,
vyx::codegen, vyx::package and the modules below them) with their C++23
headers, a CMake package (find_package(vyx)) and one pkg-config file per
library.]=])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vyx)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
# The module is built for one interpreter version, as dh_python3 would say it.
get_property(_vyx_python_version GLOBAL PROPERTY VYX_PYTHON_VERSION)
if(_vyx_python_version MATCHES "^3\\.([0-9]+)$")
  math(EXPR _vyx_python_next "${CMAKE_MATCH_1} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${_vyx_python_version}~), python3 (<< 3.${_vyx_python_next})")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION [=[VYX tiled accelerator host stack for Python
The Python package vyx: the device model and hardware devices, the stallmark
probe, vyx-diag's checks and reports as Python values and vyx-debug's
operations on any tile, with a pytest
plugin (a model-device fixture, a marker for model faults and an option to
run the same suite on hardware) for bring-up test suites.]=])

# Copyright and changelog of each package, in its documentation directory,
# and its lintian overrides.
set(_vyx_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.Debian.in ${_vyx_changelog} @ONLY)
add_custom_command(OUTPUT ${_vyx_changelog}.gz
  COMMAND ${VYX_GZIP} -9nkf ${_vyx_changelog}
  DEPENDS ${_vyx_changelog})
add_custom_target(debian_changelog ALL DEPENDS ${_vyx_changelog}.gz)
foreach(component IN ITEMS TOOLS DEVELOPMENT PYTHON)
  string(TOLOWER ${component} install_component)
  set(package ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_vyx_changelog}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${install_component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${install_component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
