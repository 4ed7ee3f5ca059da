# pytest of the Python package under CTest: one test per python/tests/test_*.py, labelled
# `python`, so the Makefile can run them after the C++ tests and ctest -j spreads them over
# cores. A file that collects no tests exits with status 5, which CTest counts as a failure.
#
# In the sanitized test build the extension carries AddressSanitizer and UBSan code, which can
# only load into the unsanitized /usr/bin/python3 when the sanitizer run-times come first:
# they are preloaded, and leak detection is off because the interpreter itself keeps memory
# alive at exit on purpose. Every other sanitizer check stays on, so the binding code is
# checked like the rest of the project.
set(pytest_environment
    "PYTHONPATH=${KELVORA_PYTHON_DIR}"
    "KELVORA_BIN=${CMAKE_BINARY_DIR}/bin"
    "KELVORA_BUILD=${CMAKE_BINARY_DIR}"
    "PYTHONDONTWRITEBYTECODE=1")
if(KELVORA_SANITIZE)
  set(runtimes)
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "Sanitizer run-time ${runtime} not found for the Python tests")
    endif()
    list(APPEND runtimes ${path})
  endforeach()
  list(JOIN runtimes ":" preload)
  list(APPEND pytest_environment "LD_PRELOAD=${preload}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

file(GLOB pytest_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
foreach(file ${pytest_files})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME python_${name}
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
                   --rootdir=${CMAKE_CURRENT_SOURCE_DIR} ${file}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_${name} PROPERTIES LABELS python
                       ENVIRONMENT "${pytest_environment}")
endforeach()
