# The real program under Xvfb, driven through WebKitWebDriver, against real nginx downloads.
add_test(NAME desktop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/desktop/run-tests.sh)
set_tests_properties(desktop PROPERTIES TIMEOUT 600 ENVIRONMENT
  "TDM_BINARY=$<TARGET_FILE:tovrin-download-manager>;ARTIFACT_DIR=${CMAKE_BINARY_DIR}/desktop-artifacts")
