# Python test processes load the libraries with ctypes. Under a sanitizer
# its runtime must be loaded first, and the interpreter's own allocations
# are no finding of ours: KDM_PY_SANITIZER_ENV holds what such a process
# needs (empty in normal builds).
set(KDM_PY_SANITIZER_ENV "")
set(_kdm_runtime "")
if(KDM_SANITIZE)
  set(_kdm_runtime libasan.so)
elseif(KDM_TSAN)
  set(_kdm_runtime libtsan.so)
endif()
if(_kdm_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_kdm_runtime}
    OUTPUT_VARIABLE _kdm_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KDM_PY_SANITIZER_ENV
    "LD_PRELOAD=${_kdm_preload};ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1")
endif()
