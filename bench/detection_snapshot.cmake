# Detection snapshots against Chromium on a private desktop, beside libatspi's own walk.
if(TARGET qov_mac AND TARGET qov_testing)
  add_executable(detection_snapshot ${CMAKE_CURRENT_LIST_DIR}/detection_snapshot.cpp)
  target_include_directories(detection_snapshot PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(detection_snapshot PRIVATE qov_mac_linux qov_testing)
endif()
