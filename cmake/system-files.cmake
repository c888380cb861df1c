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

# The service is written from its template twice: the example of docs/fleet.md
# for the build installed under /opt/vyx (programs in bin/, the device-side
# runtime source in device/), and the unit installed with this installation's
# vyx-diag, which uses its share directory as the working directory (vyx-diag
# reads device/static_runtime.S relative to it).
set(_vyx_unit_template ${PROJECT_SOURCE_DIR}/docs/examples/vyx-diag.service.in)
set(VYX_UNIT_BINDIR /opt/vyx/bin)
set(VYX_UNIT_DATADIR /opt/vyx)
configure_file(${_vyx_unit_template} ${PROJECT_BINARY_DIR}/docs/examples/vyx-diag.service @ONLY)
set(VYX_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(VYX_UNIT_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/vyx)
configure_file(${_vyx_unit_template} ${PROJECT_BINARY_DIR}/system/vyx-diag.service @ONLY)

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
