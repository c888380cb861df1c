# `cpack -G DEB` in the build tree: one Debian package with the programs,
# their manuals, the device-side runtime source and the libraries with their
# headers, CMake package and pkg-config files, installed under /usr.
set(CPACK_PACKAGE_NAME vyx)
set(CPACK_PACKAGE_VENDOR "vyx")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "stallmark, vyx-diag and vyx-config-image, and the static libraries of the host stack (vyx::runtime, vyx::driver, vyx::codegen, ...) with their headers, CMake package and pkg-config files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_GENERATOR DEB)
# Programs are stripped; static libraries keep their symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vyx developers <vyx@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs' shared libraries (libelf, zlib, zstd, libcrypto, fmt, ...)
# found by dpkg-shlibdeps; the headers' and CMake package's needs by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pkg-config, libelf-dev, libzstd-dev, zlib1g-dev, libssl-dev, libfmt-dev")

include(CPack)
