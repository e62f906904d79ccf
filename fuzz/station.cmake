# Fuzz target of the station's nationality list parser (plain C++, no Qt).
kdm_fuzz_target(nationality_list_fuzz ${CMAKE_CURRENT_LIST_DIR}/nationality_list_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/station/nationalities.cpp)
target_include_directories(nationality_list_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/station)
