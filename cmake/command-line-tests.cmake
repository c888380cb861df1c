# Every program's command-line habits, one test per row: --help and
# --version answer with status 0, a usage error is status 2, except where a
# program keeps its own documented status (stallmark and the stand-in SDK
# programs report every failure, usage included, with status 1).

# vyx_command_test(NAME PROGRAM TARGET STATUS N [ARGS a|b] [STDOUT re] [STDERR re] [ENV A=1|B=2])
function(vyx_command_test name)
  cmake_parse_arguments(ARG "" "PROGRAM;STATUS;ARGS;STDOUT;STDERR;ENV" "" ${ARGN})
  if(NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  set(defines -DPROGRAM=$<TARGET_FILE:${ARG_PROGRAM}> -DSTATUS=${ARG_STATUS})
  foreach(key ARGS STDOUT STDERR ENV)
    if(DEFINED ARG_${key})
      list(APPEND defines "-D${key}=${ARG_${key}}")
    endif()
  endforeach()
  add_test(NAME command_line.${ARG_PROGRAM}.${name}
    COMMAND ${CMAKE_COMMAND} ${defines} -P ${PROJECT_SOURCE_DIR}/cmake/check-command.cmake)
endfunction()

set(vyx_version_re "^[a-z-]+ ${PROJECT_VERSION}\n$")
foreach(program stallmark vyx-config-image vyx-diag tamc tam-objdump)
  vyx_command_test(help PROGRAM ${program} ARGS --help STATUS 0 STDOUT "Usage|usage|USAGE")
  vyx_command_test(help_short PROGRAM ${program} ARGS -h STATUS 0 STDOUT "Usage|usage|USAGE")
  vyx_command_test(version PROGRAM ${program} ARGS --version STATUS 0 STDOUT "${vyx_version_re}")
endforeach()

# Usage errors.
vyx_command_test(no_operands PROGRAM stallmark STATUS 1 STDERR "^Error: usage: stallmark CONFIG SDK\n$")
# stallmark's options are only --help, -h and --version as the whole first
# argument; anything else that looks like one is its CONFIG operand.
foreach(operand IN ITEMS -hv --help=x -h=1 --version=1)
  string(MAKE_C_IDENTIFIER "${operand}" row)
  vyx_command_test(option_as_operand${row} PROGRAM stallmark ARGS ${operand} STATUS 1
    STDERR "^Error: usage: stallmark CONFIG SDK\n$")
endforeach()
vyx_command_test(no_operands PROGRAM vyx-config-image STATUS 2 STDERR "TEXT is required")
vyx_command_test(extra_operand PROGRAM vyx-config-image ARGS a|b|c STATUS 2 STDERR ".")
vyx_command_test(unknown_option PROGRAM vyx-config-image ARGS --bogus|a|b STATUS 2 STDERR "--bogus")
vyx_command_test(no_operands PROGRAM vyx-diag STATUS 2 STDERR ".")
vyx_command_test(unknown_option PROGRAM vyx-diag ARGS --bogus|a|b STATUS 2 STDERR "--bogus")
vyx_command_test(no_operands PROGRAM tamc STATUS 2 STDERR "^tamc: error: no target given")
vyx_command_test(no_operands PROGRAM tam-objdump STATUS 2 STDERR "^tam-objdump: error: usage: ")

# An unknown log setting is an error naming the value, never silence.
vyx_command_test(unknown_log PROGRAM stallmark ARGS a|b ENV VYX_LOG=loud STATUS 1
  STDERR "^Error: unknown VYX_LOG value 'loud' \\(expected trace, debug, info, warn or error\\)\n$")
vyx_command_test(unknown_log_format PROGRAM stallmark ARGS a|b ENV VYX_LOG=info|VYX_LOG_FORMAT=xml STATUS 1
  STDERR "^Error: unknown VYX_LOG_FORMAT value 'xml'")
vyx_command_test(unknown_log PROGRAM vyx-config-image ARGS a|b ENV VYX_LOG=loud STATUS 2
  STDERR "unknown VYX_LOG value 'loud'")
vyx_command_test(unknown_log PROGRAM vyx-diag ARGS a|b ENV VYX_LOG=loud STATUS 2
  STDERR "unknown VYX_LOG value 'loud'")
