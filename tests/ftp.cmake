# FTP test helpers: the scripted server is globbed with the other support files; the real-peer
# launcher lives one folder down.
target_sources(test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/peers/ftp_peer.cpp)
