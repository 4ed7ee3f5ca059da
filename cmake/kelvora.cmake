# Folder conventions: every foo.cpp of a folder is library code, foo_test.cpp a GoogleTest
# unit test beside it, foo_fuzz.cpp a libFuzzer target, foo_main.cpp a program's main and
# foo_module_entry.cpp the exported entry of a shared module the folder builds.

# Layers. cmake/layers.txt lists the rooms (folders), lowest first, and the rooms below each
# that it may use; "tests of <room>" rows name what its tests and benchmarks may use beyond
# that. Here each room's row becomes KELVORA_LAYER_USES_<room> and KELVORA_LAYER_TESTS_<room>;
# every library and program of ours is tagged with its room, and once all targets exist
# kelvora_check_link_layers() refuses to configure a build in which one links a library of a
# room it may not use. scripts/check_layers.py checks the includes against the same table.
set(KELVORA_LAYER_TABLE ${CMAKE_CURRENT_LIST_DIR}/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVORA_LAYER_TABLE})
file(STRINGS ${KELVORA_LAYER_TABLE} _kelvora_layer_lines)
set(KELVORA_ROOMS)
foreach(_line IN LISTS _kelvora_layer_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  if(_line MATCHES "^[ \t]*tests of ([^: \t]+)[ \t]*:(.*)$")
    string(REGEX MATCHALL "[^ \t]+" KELVORA_LAYER_TESTS_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(_line MATCHES "^[ \t]*([^: \t]+)[ \t]*:(.*)$")
    list(APPEND KELVORA_ROOMS ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[^ \t]+" KELVORA_LAYER_USES_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()

# kelvora_room(<room> [TARGETS ...] [TESTS ...]): tags targets with their room; TESTS are
# tests or benchmarks, which may also link the rooms of the room's "tests of" row.
function(kelvora_room room)
  cmake_parse_arguments(ARG "" "" "TARGETS;TESTS" ${ARGN})
  if(NOT room IN_LIST KELVORA_ROOMS)
    message(FATAL_ERROR "${room} is no room of ${KELVORA_LAYER_TABLE}")
  endif()
  foreach(target IN LISTS ARG_TARGETS ARG_TESTS)
    set_property(TARGET ${target} PROPERTY KELVORA_ROOM ${room})
    set_property(GLOBAL APPEND PROPERTY KELVORA_ROOM_TARGETS ${target})
  endforeach()
  foreach(target IN LISTS ARG_TESTS)
    set_property(TARGET ${target} PROPERTY KELVORA_ROOM_TEST TRUE)
  endforeach()
endfunction()

# The room of the folder being configured (its path from the project root).
function(kelvora_current_room out)
  file(RELATIVE_PATH room ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${room} PARENT_SCOPE)
endfunction()

# Every tagged target links only libraries of its own room and of the rooms its row lists
# (and, for tests, of its "tests of" row); a library of another room stops the configuration.
function(kelvora_check_link_layers)
  get_property(targets GLOBAL PROPERTY KELVORA_ROOM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(room ${target} KELVORA_ROOM)
    get_target_property(is_test ${target} KELVORA_ROOM_TEST)
    set(allowed ${room} ${KELVORA_LAYER_USES_${room}})
    if(is_test)
      list(APPEND allowed ${KELVORA_LAYER_TESTS_${room}})
    endif()
    get_target_property(type ${target} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    set(linked ${links} ${interface_links})  # a PUBLIC library is in both
    list(REMOVE_DUPLICATES linked)
    foreach(library IN LISTS linked)
      if(NOT TARGET "${library}")
        continue()
      endif()
      get_target_property(library_room ${library} KELVORA_ROOM)
      if(library_room AND NOT library_room IN_LIST allowed)
        string(REPLACE ";" " " may_use "${allowed}")
        message(SEND_ERROR "Layers: ${target} (room ${room}) links ${library} of room "
                           "${library_room}; ${room} may use: ${may_use} (${KELVORA_LAYER_TABLE})")
      endif()
    endforeach()
  endforeach()
endfunction()

# kelvora_folder_library(<target> [LIBS ...] [EXCLUDE file.cpp ...]): a static library from
# the folder's sources, less the files EXCLUDE names (code that only tests and benchmarks use).
function(kelvora_folder_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|main|module_entry)\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  kelvora_current_room(room)
  if(NOT sources)  # a folder whose code has not landed yet
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE kelvora_flags ${ARG_LIBS})
  else()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC kelvora_flags ${ARG_LIBS})
  endif()
  kelvora_room(${room} TARGETS ${target})
endfunction()

# kelvora_folder_tests(<target> LIBS ...): one test program from the folder's *_test.cpp.
function(kelvora_folder_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KELVORA_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  kelvora_current_room(room)
  kelvora_room(${room} TESTS ${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KELVORA_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# kelvora_folder_fuzzers(LIBS ...): one fuzz program per *_fuzz.cpp, run for a bounded time.
function(kelvora_folder_fuzzers)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KELVORA_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${fuzzers})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    # Inputs that start the search where the format is (a folder foo_fuzz_seeds beside it),
    # read but never written: new inputs go to the build's corpus.
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${name}_seeds)
    if(NOT IS_DIRECTORY ${seeds})
      set(seeds "")
    endif()
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${KELVORA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                     ${corpus} ${seeds})
  endforeach()
endfunction()
