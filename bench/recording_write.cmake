# The recording writer against the ffmpeg command at matched settings.
if(TARGET qov_mac)
  add_executable(recording_write ${CMAKE_CURRENT_LIST_DIR}/recording_write.cpp)
  target_include_directories(recording_write PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(recording_write PRIVATE qov_mac_ffmpeg qov_testing)
endif()
