# kdmtool's parsers of the user's text.
kdm_fuzz_target(kdmtool_text_fuzz ${CMAKE_CURRENT_LIST_DIR}/kdmtool_text_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/tools/kdmtool/common.cpp)
target_include_directories(kdmtool_text_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(kdmtool_text_fuzz PRIVATE kdmdbi)
