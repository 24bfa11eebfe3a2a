# The real program under Xvfb, driven through WebKitWebDriver, against real nginx downloads.
if(NOT TARGET manager)
  # Until the download manager is in the tree, the window links a stand-in with a fixed state.
  add_library(manager STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop/stub_manager/stub_manager.cpp)
  target_link_libraries(manager PUBLIC model core)
endif()

add_test(NAME desktop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/desktop/run-tests.sh)
set_tests_properties(desktop PROPERTIES TIMEOUT 600
  ENVIRONMENT "TDM_BINARY=$<TARGET_FILE:tovrin-download-manager>;ARTIFACT_DIR=${CMAKE_BINARY_DIR}/desktop-artifacts")
