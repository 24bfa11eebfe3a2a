# tdm-fetch: one download through the engines, for the benchmark and for trying them by hand.
add_executable(tdm-fetch ${CMAKE_CURRENT_LIST_DIR}/tdm_fetch.cpp)
target_link_libraries(tdm-fetch PRIVATE transfer records Threads::Threads)
