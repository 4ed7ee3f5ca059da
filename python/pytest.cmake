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
# test_venv_install.py tests the package installed into a virtual environment (below).
set(venv_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_venv_install.py)
list(REMOVE_ITEM pytest_files ${venv_test})
foreach(file ${pytest_files})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME python_${name}
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider
                   --rootdir=${CMAKE_CURRENT_SOURCE_DIR} ${file}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_${name} PROPERTIES LABELS python
                       ENVIRONMENT "${pytest_environment}")
endforeach()

# The package as users install it: the fixture python_venv makes a fresh virtual environment
# from /usr/bin/python3 and runs `pip install --no-build-isolation .` into it, which builds
# the release build of the extension and the program (setup.py: in <source>/build, the folder
# of `make build`). test_venv_install.py checks the installation itself; every other pytest
# file runs once more against the installed package (python_installed_<name>), imported from
# the environment with no PYTHONPATH and the environment's `kelvora` command as KELVORA_BIN.
# The installed build has no sanitizers, so nothing is preloaded. test_install.py, about
# `cmake --install` of this build, runs only above. The tests run in a folder of their own:
# `python -m pytest` puts its working directory first on sys.path, and this folder's kelvora/
# is the build tree's package (conftest.py checks which package the tests import).
set(installed_folder ${CMAKE_CURRENT_BINARY_DIR}/installed)
file(MAKE_DIRECTORY ${installed_folder})
set(venv ${installed_folder}/venv)
set(installed_environment
    "KELVORA_VENV=${venv}"
    "KELVORA_BIN=${venv}/bin"
    "KELVORA_BUILD=${CMAKE_BINARY_DIR}"
    "PYTHONDONTWRITEBYTECODE=1")
set(clean_python_environment "PYTHONPATH=unset:" "LD_PRELOAD=unset:" "KELVORA_PYTHON=unset:")
add_test(NAME python_venv
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/make_venv.py ${venv})
# A first release build of the package's two targets can take longer than a test.
set_tests_properties(python_venv PROPERTIES LABELS python FIXTURES_SETUP python_venv
                     TIMEOUT 1800 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
                     ENVIRONMENT_MODIFICATION "${clean_python_environment}")
list(REMOVE_ITEM pytest_files ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_install.py)
foreach(file ${venv_test} ${pytest_files})
  get_filename_component(name ${file} NAME_WE)
  set(test python_installed_${name})
  if(file STREQUAL "${venv_test}")
    set(test python_${name})
  endif()
  add_test(NAME ${test}
           COMMAND ${venv}/bin/python -m pytest -q -p no:cacheprovider
                   --rootdir=${CMAKE_CURRENT_SOURCE_DIR} ${file}
           WORKING_DIRECTORY ${installed_folder})
  set_tests_properties(${test} PROPERTIES LABELS python FIXTURES_REQUIRED python_venv
                       ENVIRONMENT "${installed_environment}"
                       ENVIRONMENT_MODIFICATION "${clean_python_environment}")
endforeach()
