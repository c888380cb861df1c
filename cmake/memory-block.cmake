# The memory check's block for the host: the MEMCHECK_ constants of the device
# runtime's source, where the block is laid out, become C++ constants in
# vyx_diag/checks/memory_block.hpp below VYX_MEMORY_BLOCK_INCLUDE. Read when
# the build is configured; an edit of the source configures it again.
set(_vyx_runtime_source ${PROJECT_SOURCE_DIR}/device/static_runtime.S)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vyx_runtime_source})
file(STRINGS ${_vyx_runtime_source} _vyx_memcheck_lines REGEX "^[ \t]*\\.equ[ \t]+MEMCHECK_")
set(VYX_MEMCHECK_CONSTANTS "")
foreach(_vyx_line IN LISTS _vyx_memcheck_lines)
  if(NOT _vyx_line MATCHES "^[ \t]*\\.equ[ \t]+(MEMCHECK_[A-Z0-9_]+)[ \t]*,[ \t]*(0x[0-9a-fA-F]+|[0-9]+)[ \t]*(#.*)?$")
    message(FATAL_ERROR "device/static_runtime.S: a MEMCHECK_ constant that is not \".equ NAME, NUMBER\": ${_vyx_line}")
  endif()
  string(APPEND VYX_MEMCHECK_CONSTANTS "inline constexpr std::uint32_t ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};\n")
endforeach()
if(VYX_MEMCHECK_CONSTANTS STREQUAL "")
  message(FATAL_ERROR "device/static_runtime.S defines no MEMCHECK_ constants")
endif()
set(VYX_MEMORY_BLOCK_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/memory_block.hpp.in
  ${VYX_MEMORY_BLOCK_INCLUDE}/vyx_diag/checks/memory_block.hpp @ONLY)
