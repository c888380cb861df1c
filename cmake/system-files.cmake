# The fleet check's systemd unit and timer, its tmpfiles rule and the device
# nodes' udev rule (docs/examples), installed with the tools but never enabled.
#
# Under the prefix /usr they go where Debian keeps them, /lib/systemd/system
# and /lib/udev/rules.d (like GNUInstallDirs puts the configuration in /etc
# for that prefix); under any other prefix to lib/systemd/system and
# lib/udev/rules.d below it, which systemd and udev read for /usr/local.
# VYX_INSTALL_SYSTEMDUNITDIR and VYX_INSTALL_UDEVRULESDIR override either.
# The tmpfiles rule goes to lib/tmpfiles.d below the prefix
# (VYX_INSTALL_TMPFILESDIR overrides it).
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(_vyx_system_lib /lib)
else()
  set(_vyx_system_lib lib)
endif()
if(NOT DEFINED VYX_INSTALL_SYSTEMDUNITDIR)
  set(VYX_INSTALL_SYSTEMDUNITDIR ${_vyx_system_lib}/systemd/system)
endif()
if(NOT DEFINED VYX_INSTALL_UDEVRULESDIR)
  set(VYX_INSTALL_UDEVRULESDIR ${_vyx_system_lib}/udev/rules.d)
endif()

# The example unit runs the build installed under /opt/vyx, programs in
# bin/ and the device-side runtime source in device/; the installed unit runs
# this installation's vyx-diag and uses its share directory in place of
# /opt/vyx (vyx-diag reads device/static_runtime.S relative to its working
# directory).
set(_vyx_unit_source ${PROJECT_SOURCE_DIR}/docs/examples/vyx-diag.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vyx_unit_source})
file(READ ${_vyx_unit_source} _vyx_unit)
string(REPLACE "/opt/vyx/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" _vyx_unit "${_vyx_unit}")
string(REPLACE "/opt/vyx/device/" "${CMAKE_INSTALL_FULL_DATADIR}/vyx/device/" _vyx_unit "${_vyx_unit}")
string(REGEX REPLACE "/opt/vyx([ \t\n\"'])" "${CMAKE_INSTALL_FULL_DATADIR}/vyx\\1" _vyx_unit "${_vyx_unit}")
if(_vyx_unit MATCHES "/opt/vyx(/[^ \t\n]*|$)")
  message(FATAL_ERROR "docs/examples/vyx-diag.service names a path under /opt/vyx that "
    "cmake/system-files.cmake does not map to the installation: ${CMAKE_MATCH_0}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/CMakeFiles/vyx-diag.service "${_vyx_unit}")
configure_file(${PROJECT_BINARY_DIR}/CMakeFiles/vyx-diag.service ${PROJECT_BINARY_DIR}/system/vyx-diag.service
  COPYONLY)

if(TARGET vyx-diag)
  install(FILES ${PROJECT_BINARY_DIR}/system/vyx-diag.service ${PROJECT_SOURCE_DIR}/docs/examples/vyx-diag.timer
    DESTINATION ${VYX_INSTALL_SYSTEMDUNITDIR} COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/60-vyx.rules
  DESTINATION ${VYX_INSTALL_UDEVRULESDIR} COMPONENT tools)
# The service's write access to node_exporter's textfile directory: tmpfiles
# configuration lives in lib/tmpfiles.d below the prefix (/usr/lib/tmpfiles.d
# for /usr), and the postinst applies it at once.
if(NOT DEFINED VYX_INSTALL_TMPFILESDIR)
  set(VYX_INSTALL_TMPFILESDIR lib/tmpfiles.d)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/vyx-diag-tmpfiles.conf
  DESTINATION ${VYX_INSTALL_TMPFILESDIR} RENAME vyx-diag.conf COMPONENT tools)
