# The program's audio extraction against the ffmpeg command doing the same two jobs.
if(TARGET qov_bridge)
  add_executable(extract_encode ${CMAKE_CURRENT_LIST_DIR}/extract_encode.cpp)
  target_include_directories(extract_encode PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(extract_encode PRIVATE qov_bridge qov_mac_ffmpeg)
endif()
