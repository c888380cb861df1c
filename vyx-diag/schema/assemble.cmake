# Assembles the report's JSON schema at build time: the report's own shape
# (BASE, report.schema.json here) and each check's fragment (FRAGMENTS, the
# record.schema.json of each folder under src/checks). A fragment's
# definitions are merged in, and its entry (the definition of the check's
# record) is allowed in a section's list of checks after the boot check's.
#
#   cmake -DBASE=FILE -DFRAGMENTS=FILE;... -DOUTPUT=FILE -P assemble.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${BASE} schema)
string(JSON first GET "${schema}" definitions checks items 0 "$ref")
string(JSON entries LENGTH "${schema}" definitions checks additionalItems oneOf)
foreach(fragment IN LISTS FRAGMENTS)
  file(READ ${fragment} text)
  string(JSON entry GET "${text}" entry)
  string(JSON count LENGTH "${text}" definitions)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${text}" definitions ${i})
    string(JSON known ERROR_VARIABLE missing GET "${schema}" definitions ${name})
    if(NOT missing)
      message(FATAL_ERROR "${fragment}: definition ${name} is already defined")
    endif()
    string(JSON value GET "${text}" definitions ${name})
    string(JSON schema SET "${schema}" definitions ${name} "${value}")
  endforeach()
  if(NOT first STREQUAL "#/definitions/${entry}")
    string(JSON schema SET "${schema}" definitions checks additionalItems oneOf ${entries}
           "{\"$ref\": \"#/definitions/${entry}\"}")
    math(EXPR entries "${entries} + 1")
  endif()
endforeach()
# The boot check's entry and at most one of each other check's.
math(EXPR most "${entries} + 1")
string(JSON schema SET "${schema}" definitions checks maxItems ${most})
file(WRITE ${OUTPUT}.part "${schema}\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
