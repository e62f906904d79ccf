# Remote fetches and event starts against kdmrecorder versus a raw exchange
# of the same frame sizes.
add_executable(remote_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/remote_fetch_bench.cpp)
target_link_libraries(remote_fetch_bench PRIVATE kdmdbi_internal kdm_backupgen kdm_recorder_process)

# Setup transfer both ways against kdmrecorder versus a raw TCP copy of the
# same bytes with the same durable store.
add_executable(setup_transfer_bench ${CMAKE_CURRENT_LIST_DIR}/setup_transfer_bench.cpp)
target_link_libraries(setup_transfer_bench PRIVATE kdmdbi kdm_recorder_process)
