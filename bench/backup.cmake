# Backup writing against a plain sequential write of the same bytes with
# fdatasync: a plain timed program that prints both times and the ratio.
add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp
                            ${PROJECT_SOURCE_DIR}/tests/support/recorder_process.cpp)
target_include_directories(backup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(backup_bench PRIVATE kdm_backupgen kdmdbi)
target_compile_definitions(backup_bench PRIVATE KDM_RECORDER_PATH="$<TARGET_FILE:kdmrecorder>")
add_dependencies(backup_bench kdmrecorder)
