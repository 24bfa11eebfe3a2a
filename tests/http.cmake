# HTTP engine tests: the fault server and the peer helpers need the engine's client, and the
# crash-safety test runs a child that downloads.
target_link_libraries(test_support PUBLIC transfer)
target_sources(test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/support/peers/peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/peers/process.cpp
)

# The child that the crash-safety test kills and restarts.
add_executable(http_crash_child ${CMAKE_CURRENT_LIST_DIR}/downloader/transfer/http_crash_child.cpp)
target_link_libraries(http_crash_child PRIVATE transfer)
if(TARGET transfer_tests)
  add_dependencies(transfer_tests http_crash_child)
  target_compile_definitions(transfer_tests PRIVATE
    TDM_HTTP_CRASH_CHILD="$<TARGET_FILE:http_crash_child>")
endif()
