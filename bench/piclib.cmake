# Decoder benchmark against libjpeg-turbo: a plain timed loop that prints
# both rates and their ratio.
find_package(JPEG REQUIRED)
add_executable(dci_decode_bench ${CMAKE_CURRENT_LIST_DIR}/dci_decode_bench.cpp)
target_link_libraries(dci_decode_bench PRIVATE kdmdci kdm_picgen JPEG::JPEG)

# Converter against decoding and against libjpeg-turbo's lossless transcoding;
# the plane operations' vector kernels against their scalar ones.
add_executable(dci_convert_bench ${CMAKE_CURRENT_LIST_DIR}/dci_convert_bench.cpp)
target_link_libraries(dci_convert_bench PRIVATE kdmdci kdm_picgen JPEG::JPEG)
add_executable(dci_plane_bench ${CMAKE_CURRENT_LIST_DIR}/dci_plane_bench.cpp)
target_link_libraries(dci_plane_bench PRIVATE kdmdci_internal)
