# HTTP and HTTPS engine on libcurl, its client construction and the network interfaces.
target_sources(transfer PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_merge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_part_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_segment_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_segmented.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_single.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_interfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_gather.cpp
)
target_link_libraries(transfer PUBLIC CURL::libcurl)
