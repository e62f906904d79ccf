# kdmtool against sqlite3 -csv and against DCI_ConvertToStdJPEG in a loop:
# a plain timed program that runs the programs and prints times and ratios.
add_executable(kdmtool_bench ${CMAKE_CURRENT_LIST_DIR}/kdmtool_bench.cpp)
target_link_libraries(kdmtool_bench PRIVATE kdmdbi kdmdci)
