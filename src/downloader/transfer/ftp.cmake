# FTP and FTPS engine: our own client over POSIX sockets and OpenSSL.
target_sources(transfer PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ftp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_cancel_fd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_engine.cpp
)
target_link_libraries(transfer PUBLIC OpenSSL::SSL OpenSSL::Crypto)
