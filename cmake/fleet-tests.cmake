# The fleet's monitoring: the shipped Prometheus rules checked and unit-tested
# by promtool, and the real prometheus and node_exporter reading vyx-diag's
# metrics end to end. The programs come from scripts/install-deps.sh; where
# one is missing its test fails and says so, it is never skipped.

find_program(VYX_PROMTOOL promtool)
if(VYX_PROMTOOL)
  add_test(NAME fleet.rules_check COMMAND ${VYX_PROMTOOL} check rules ${PROJECT_SOURCE_DIR}/docs/vyx-diag.rules.yml)
  add_test(NAME fleet.rules_test COMMAND ${VYX_PROMTOOL} test rules ${PROJECT_SOURCE_DIR}/docs/vyx-diag.rules.test.yml)
else()
  add_test(NAME fleet.rules_check
    COMMAND ${CMAKE_COMMAND} -E echo "promtool is not installed (package prometheus): run scripts/install-deps.sh")
  set_tests_properties(fleet.rules_check PROPERTIES WILL_FAIL TRUE)
endif()

if(TARGET vyx-diag AND TARGET vyx-config-image AND TARGET tile_sdk_dir)
  add_test(NAME fleet.prometheus_e2e
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/vyx-diag/tests/fleet_e2e_test.py
            $<TARGET_FILE:vyx-diag> $<TARGET_FILE:vyx-config-image> ${CMAKE_BINARY_DIR}/sdk ${PROJECT_SOURCE_DIR})
  set_tests_properties(fleet.prometheus_e2e PROPERTIES TIMEOUT 120)
endif()
