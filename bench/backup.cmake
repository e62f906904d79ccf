# Backup writing against a plain sequential write of the same bytes with
# fdatasync: a plain timed program that prints both times and the ratio.
add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
target_link_libraries(backup_bench PRIVATE kdm_backupgen kdmdbi kdm_recorder_process)
