# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).

# Packages hold the files where the build's prefix puts them, which is where
# the installed unit looks for vyx-diag.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_VYX_INSTALL_PREFIX})

if(CPACK_GENERATOR STREQUAL "DEB")
  # The packages install under /usr: their unit points at /usr/bin, their
  # libraries sit in the multiarch directory GNUInstallDirs chose for /usr.
  if(NOT CPACK_VYX_INSTALL_PREFIX MATCHES "^/usr/?$")
    message(FATAL_ERROR "Debian packages are made from a build configured for the prefix /usr "
      "(cmake --preset deb), not ${CPACK_VYX_INSTALL_PREFIX}")
  endif()
  # The unit and the udev rule install to absolute paths (/lib/...).
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_COMPONENTS_ALL tools development)
  if(CPACK_VYX_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
  # Each package's own summary is the first line of its description.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
