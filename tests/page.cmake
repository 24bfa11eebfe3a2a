# The page in headless Chromium against its demo back end and a fake window bridge.
add_test(NAME page COMMAND bash ${CMAKE_SOURCE_DIR}/tests/page/run-tests.sh)
set_tests_properties(page PROPERTIES TIMEOUT 600
  ENVIRONMENT "ARTIFACT_DIR=${CMAKE_BINARY_DIR}/page-artifacts")
