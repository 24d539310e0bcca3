# The program's capture paths against the ffmpeg command on a private Xvfb and PulseAudio, and
# against GStreamer on a private PipeWire node; the node is the tests' video source.
if(TARGET qov_mac)
  add_executable(screen_record ${CMAKE_CURRENT_LIST_DIR}/screen_record.cpp)
  target_include_directories(screen_record PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(screen_record PRIVATE qov_mac_linux qov_testing)
endif()
