# Helpers shared by every module folder.
#
# Libraries made with vyx_add_library (or vyx_add_interface_library) are the
# installed product: their archive and headers are installed, they join the
# export set behind find_package(vyx) as vyx::<name without vyx_> and each
# gets a pkg-config file. Two kinds are left out: the stand-ins (folders the
# top level marks with VYX_FOLDER_IS_STANDIN; installed only with
# VYX_INSTALL_STANDINS, never exported) and test support (a library that
# links GoogleTest). Programs are installed with vyx_install_tool.

include(GNUInstallDirs)

set(VYX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vyx)
# The stand-in SDK's install tree, laid out like any SDK directory.
set(VYX_INSTALL_STANDIN_SDKDIR ${CMAKE_INSTALL_LIBDIR}/vyx/sdk)

# Whether the library `name` (linking `deps`) is test support.
function(_vyx_is_test_support out deps)
  set(result OFF)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^GTest::")
      set(result ON)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vyx_add_library(NAME SOURCES ... [DEPS ...])
#   A static library whose public headers live in the folder's include/.
function(vyx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _vyx_is_test_support(test_support "${ARG_DEPS}")
  # Test support links GoogleTest, which only a build with tests looks for.
  if(test_support AND NOT BUILD_TESTING)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_features(${name} PUBLIC cxx_std_23)
  if(NOT test_support)
    vyx_install_library(${name})
  endif()
endfunction()

# vyx_add_interface_library(NAME [DEPS ...])
#   A header-only library whose headers live in the folder's include/.
function(vyx_add_interface_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _vyx_is_test_support(test_support "${ARG_DEPS}")
  # Test support links GoogleTest, which only a build with tests looks for.
  if(test_support AND NOT BUILD_TESTING)
    return()
  endif()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  target_compile_features(${name} INTERFACE cxx_std_23)
  if(NOT test_support)
    vyx_install_library(${name})
  endif()
endfunction()

# vyx_install_library(NAME [HEADERS DIR])
#   Installs an existing library target (static or header-only) with the
#   headers of DIR (default: the calling folder's include/), exports it as
#   vyx::<NAME without vyx_> and writes its pkg-config file. In a stand-in
#   folder it installs only with VYX_INSTALL_STANDINS, as component standins.
function(vyx_install_library name)
  cmake_parse_arguments(ARG "" "HEADERS" "" ${ARGN})
  if(NOT ARG_HEADERS)
    set(ARG_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  string(REGEX REPLACE "^vyx_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${export_name})

  if(VYX_FOLDER_IS_STANDIN)
    if(VYX_INSTALL_STANDINS)
      install(TARGETS ${name} COMPONENT standins
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
      if(IS_DIRECTORY ${ARG_HEADERS})
        install(DIRECTORY ${ARG_HEADERS}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT standins)
      endif()
    endif()
    return()
  endif()

  install(TARGETS ${name} EXPORT vyxTargets COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    # A stripping install (cmake --install --strip, cpack) drops the archive's
    # debug information and .comment sections and keeps its symbols, as
    # Debian's packages do.
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --enable-deterministic-archives
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${name}>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT development)
  endif()
  if(IS_DIRECTORY ${ARG_HEADERS})
    install(DIRECTORY ${ARG_HEADERS}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endif()
  set_property(GLOBAL APPEND PROPERTY VYX_INSTALLED_LIBRARIES ${name})
endfunction()

# vyx_install_tool(NAME [MANUAL PAGE.scd])
#   Installs a program into bin/ (component tools); MANUAL adds its manual
#   page, written in scdoc and built to roff (see vyx_add_manual).
function(vyx_install_tool name)
  cmake_parse_arguments(ARG "" "MANUAL" "" ${ARGN})
  install(TARGETS ${name} COMPONENT tools RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(ARG_MANUAL)
    vyx_add_manual(${ARG_MANUAL})
  endif()
endfunction()

# vyx_add_manual(PAGE.scd [INSTALL_IF_TARGET TARGET])
#   Builds a manual page (NAME.SECTION.scd, relative to the calling folder or
#   absolute) into roff under build/man, installs it gzipped (with
#   INSTALL_IF_TARGET only when that program is part of the build), and
#   registers a test that groff finds nothing to warn about in it.
function(vyx_add_manual source)
  if(NOT VYX_MANUALS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "INSTALL_IF_TARGET" "" ${ARGN})
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${page})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page})
  # gzip -n: no name or time stamp, so the same page gives the same bytes.
  add_custom_command(
    OUTPUT ${output} ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${VYX_SCDOC} -DINPUT=${source} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/scdoc.cmake
    COMMAND ${VYX_GZIP} -9nkf ${output}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/scdoc.cmake
    COMMENT "Building manual page ${page}")
  add_custom_target(man_${page} ALL DEPENDS ${output} ${output}.gz)
  if(NOT ARG_INSTALL_IF_TARGET OR TARGET ${ARG_INSTALL_IF_TARGET})
    install(FILES ${output}.gz COMPONENT tools DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
  if(BUILD_TESTING AND VYX_GROFF)
    add_test(NAME manual_${page}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${VYX_GROFF} -DPAGE=${output}
              -P ${PROJECT_SOURCE_DIR}/cmake/check-manual.cmake)
  endif()
endfunction()

# Writes vyxTargets.cmake, the package configuration and version files and
# one pkg-config file per installed library. Called once by the top level
# after every folder has been added.
function(vyx_finish_install)
  include(CMakePackageConfigHelpers)
  install(EXPORT vyxTargets NAMESPACE vyx:: DESTINATION ${VYX_INSTALL_CMAKEDIR} COMPONENT development)

  # The packages the exported libraries reach, looked up again by the
  # package configuration in the user's build.
  get_property(libraries GLOBAL PROPERTY VYX_INSTALLED_LIBRARIES)
  set(used "")
  foreach(name IN LISTS libraries)
    get_target_property(links ${name} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      list(APPEND used "${dep}")
    endforeach()
  endforeach()
  # The Debian packages that provide them: exactly what libvyx-dev depends on.
  set(debian_depends "")
  foreach(dep IN LISTS used)
    if(dep STREQUAL "" OR dep MATCHES "^\\$<" OR dep IN_LIST libraries)
      continue()
    elseif(DEFINED VYX_DEBIAN_PACKAGE_OF_${dep})
      list(APPEND debian_depends ${VYX_DEBIAN_PACKAGE_OF_${dep}})
    else()
      message(FATAL_ERROR "no Debian package known for the dependency ${dep} (cmake/vyx.cmake)")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES debian_depends)
  list(SORT debian_depends)
  set_property(GLOBAL PROPERTY VYX_DEBIAN_DEV_DEPENDS ${debian_depends})

  set(VYX_CONFIG_DEPENDENCIES "")
  foreach(dep IN ITEMS fmt::fmt ZLIB::ZLIB zstd::libzstd_shared OpenSSL::Crypto PkgConfig::LIBELF
                       nlohmann_json::nlohmann_json CLI11::CLI11)
    if(dep IN_LIST used)
      string(APPEND VYX_CONFIG_DEPENDENCIES "${VYX_FIND_DEPENDENCY_OF_${dep}}\n")
    endif()
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vyxConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/vyxConfig.cmake
    INSTALL_DESTINATION ${VYX_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/vyxConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/vyxConfig.cmake ${PROJECT_BINARY_DIR}/cmake/vyxConfigVersion.cmake
    DESTINATION ${VYX_INSTALL_CMAKEDIR} COMPONENT development)

  foreach(name IN LISTS libraries)
    _vyx_write_pkg_config(${name})
  endforeach()
endfunction()

# The pkg-config module of a library: "vyx_codegen" is "vyx-codegen".
function(_vyx_pkg_config_name out name)
  string(REPLACE "_" "-" module ${name})
  set(${out} ${module} PARENT_SCOPE)
endfunction()

# How the package configuration finds each imported target again.
set(VYX_FIND_DEPENDENCY_OF_fmt::fmt "find_dependency(fmt 9 CONFIG)")
set(VYX_FIND_DEPENDENCY_OF_ZLIB::ZLIB "find_dependency(ZLIB)")
set(VYX_FIND_DEPENDENCY_OF_zstd::libzstd_shared "find_dependency(zstd CONFIG)")
set(VYX_FIND_DEPENDENCY_OF_OpenSSL::Crypto "find_dependency(OpenSSL 3 COMPONENTS Crypto)")
set(VYX_FIND_DEPENDENCY_OF_PkgConfig::LIBELF [=[find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::LIBELF)
  pkg_check_modules(LIBELF REQUIRED QUIET IMPORTED_TARGET GLOBAL libelf)
endif()]=])
set(VYX_FIND_DEPENDENCY_OF_nlohmann_json::nlohmann_json "find_dependency(nlohmann_json 3 CONFIG)")
set(VYX_FIND_DEPENDENCY_OF_CLI11::CLI11 "find_dependency(CLI11 CONFIG)")

# pkg-config modules of the imported targets the libraries link.
set(VYX_PKG_CONFIG_OF_fmt::fmt fmt)
set(VYX_PKG_CONFIG_OF_PkgConfig::LIBELF libelf)
set(VYX_PKG_CONFIG_OF_ZLIB::ZLIB zlib)
set(VYX_PKG_CONFIG_OF_zstd::libzstd_shared libzstd)
set(VYX_PKG_CONFIG_OF_zstd::libzstd_static libzstd)
set(VYX_PKG_CONFIG_OF_OpenSSL::Crypto libcrypto)
set(VYX_PKG_CONFIG_OF_nlohmann_json::nlohmann_json nlohmann_json)
set(VYX_PKG_CONFIG_OF_CLI11::CLI11 CLI11)

# The Debian packages behind both: the versions are those the package
# configuration asks for; FindPkgConfig needs the pkg-config program.
set(VYX_DEBIAN_PACKAGE_OF_fmt::fmt "libfmt-dev (>= 9)")
set(VYX_DEBIAN_PACKAGE_OF_PkgConfig::LIBELF libelf-dev pkg-config)
set(VYX_DEBIAN_PACKAGE_OF_ZLIB::ZLIB zlib1g-dev)
set(VYX_DEBIAN_PACKAGE_OF_zstd::libzstd_shared libzstd-dev)
set(VYX_DEBIAN_PACKAGE_OF_zstd::libzstd_static libzstd-dev)
set(VYX_DEBIAN_PACKAGE_OF_OpenSSL::Crypto "libssl-dev (>= 3)")
set(VYX_DEBIAN_PACKAGE_OF_nlohmann_json::nlohmann_json "nlohmann-json3-dev (>= 3)")
set(VYX_DEBIAN_PACKAGE_OF_CLI11::CLI11 libcli11-dev)

function(_vyx_write_pkg_config name)
  _vyx_pkg_config_name(module ${name})
  get_target_property(type ${name} TYPE)
  get_target_property(links ${name} INTERFACE_LINK_LIBRARIES)
  set(requires "")
  foreach(dep IN LISTS links)
    # A static library's private dependencies still reach its users' links.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(dep STREQUAL "" OR dep MATCHES "^\\$<")
      continue()
    endif()
    get_property(installed GLOBAL PROPERTY VYX_INSTALLED_LIBRARIES)
    if(dep IN_LIST installed)
      _vyx_pkg_config_name(dep_module ${dep})
      list(APPEND requires ${dep_module})
    elseif(DEFINED VYX_PKG_CONFIG_OF_${dep})
      list(APPEND requires ${VYX_PKG_CONFIG_OF_${dep}})
    elseif(dep MATCHES "^-" OR NOT TARGET ${dep})
      message(FATAL_ERROR "${name}: no pkg-config module known for its dependency ${dep} (cmake/vyx.cmake)")
    else()
      message(FATAL_ERROR "${name}: links ${dep}, which is neither installed nor known to pkg-config")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires)
  list(JOIN requires ", " VYX_PC_REQUIRES)
  file(RELATIVE_PATH VYX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" VYX_PC_TO_PREFIX "${VYX_PC_TO_PREFIX}")
  set(VYX_PC_NAME ${module})
  set(VYX_PC_VERSION ${PROJECT_VERSION})
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(VYX_PC_LIBS "")
  else()
    set(VYX_PC_LIBS "-L\${libdir} -l${name}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vyx.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

# vyx_add_test(NAME SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with CTest. The source and build trees
#   reach it as the macros VYX_SOURCE_DIR and VYX_BINARY_DIR (string literals);
#   the source tree also as the environment variable VYX_SOURCE_DIR.
#   Without BUILD_TESTING the target still exists (folders may add to it) but
#   is neither built nor registered.
function(vyx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VYX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "VYX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vyx_add_benchmark(NAME SOURCES ... [DEPS ...])
#   A Google Benchmark executable; built with the project, never run by CTest.
function(vyx_add_benchmark name)
  if(NOT VYX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
