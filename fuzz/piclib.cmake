# Fuzz target of the KdmDCI decoder.
kdm_fuzz_target(dci_decode_fuzz ${CMAKE_CURRENT_LIST_DIR}/dci_decode_fuzz.cpp)
target_link_libraries(dci_decode_fuzz PRIVATE kdmdci_internal)

# Fuzz target of the JPEG converter and the difference coder.
kdm_fuzz_target(dci_convert_fuzz ${CMAKE_CURRENT_LIST_DIR}/dci_convert_fuzz.cpp)
target_link_libraries(dci_convert_fuzz PRIVATE kdmdci_internal)
