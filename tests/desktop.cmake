# The real program under Xvfb, driven through WebKitWebDriver, against real nginx downloads.

# Until the download manager's command table is in the tree, the window links a stand-in that
# answers with a fixed state.
file(GLOB manager_sources ${CMAKE_SOURCE_DIR}/src/downloader/manager/*.cpp)
set(command_table_built FALSE)
foreach(source IN LISTS manager_sources)
  file(STRINGS ${source} defines_table REGEX "CommandTable::route_command")
  if(defines_table)
    set(command_table_built TRUE)
  endif()
endforeach()
set(desktop_env "TDM_BINARY=$<TARGET_FILE:tovrin-download-manager>;ARTIFACT_DIR=${CMAKE_BINARY_DIR}/desktop-artifacts")
if(NOT command_table_built)
  list(APPEND desktop_env "TDM_MANAGER_STAND_IN=1")
  add_library(manager_stand_in STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop/stub_manager/stub_manager.cpp)
  target_link_libraries(manager_stand_in PUBLIC model core)
  target_include_directories(manager_stand_in PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tovrin-download-manager PRIVATE manager_stand_in)
endif()

add_test(NAME desktop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/desktop/run-tests.sh)
set_tests_properties(desktop PROPERTIES TIMEOUT 600 ENVIRONMENT "${desktop_env}")
