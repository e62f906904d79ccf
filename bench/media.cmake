# Backup files through the exports against SQLite on the same rows in a
# database file: a plain timed program that prints both times and ratios.
find_package(SQLite3 REQUIRED)
add_executable(media_bench ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE kdm_backupgen SQLite::SQLite3)

# CD images and virtual tapes against cat in one run, with peak memory.
add_executable(media_carrier_bench ${CMAKE_CURRENT_LIST_DIR}/media_carrier_bench.cpp)
target_link_libraries(media_carrier_bench PRIVATE kdm_backupgen)
