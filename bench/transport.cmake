# Asynchronous commands against kdmrecorder versus a raw exchange of the
# same frames.
add_executable(remote_command_bench ${CMAKE_CURRENT_LIST_DIR}/remote_command_bench.cpp)
target_link_libraries(remote_command_bench PRIVATE kdmdbi_internal kdm_recorder_process)
