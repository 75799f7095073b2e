# Build conventions shared by every folder of the suite.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Same language as g++: sized deallocation, and room for the table-building constexpr code.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>
                      $<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=100000000>)
endif()

if(WIN32)
  # Windows XP-era API surface is enough; Vista+ for condition variables and BCrypt.
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

if(SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "SANITIZE is for the native build only")
  endif()
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
endif()

if(SUITE_FUZZ)
  # Every sanitizer report ends the run, UBSan's included: a report is a finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Where tests find their fixture files; Wine sees the Linux tree on drive Z:.
if(WIN32)
  set(SUITE_FIXTURES_DIR "Z:${CMAKE_SOURCE_DIR}/tests/fixtures")
  set(SUITE_TEST_TMP_DIR "Z:${CMAKE_BINARY_DIR}/testtmp")
else()
  set(SUITE_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/tests/fixtures")
  set(SUITE_TEST_TMP_DIR "${CMAKE_BINARY_DIR}/testtmp")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/testtmp)

# suite_tests(LABELS <labels...> LIBS <libs...> [EXCLUDE <files...>])
# Every *_test.cpp of the calling folder becomes one test program and one ctest test,
# named <folder>_<file>.  Tests get SUITE_FIXTURES_DIR and SUITE_TEST_TMP_DIR.
function(suite_tests)
  cmake_parse_arguments(ST "" "" "LABELS;LIBS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST ST_EXCLUDE)
      continue()
    endif()
    set(target ${folder}_${name})
    add_executable(${target} ${src} ${ST_EXTRA_SOURCES})
    target_link_libraries(${target} PRIVATE ${ST_LIBS} suite_gtest_main)
    target_compile_definitions(${target} PRIVATE
      SUITE_FIXTURES_DIR="${SUITE_FIXTURES_DIR}"
      SUITE_TEST_TMP_DIR="${SUITE_TEST_TMP_DIR}"
      SUITE_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${ST_LABELS}" TIMEOUT 600)
    # Under Wine the desktop, language and CryptoAPI tests write the prefix's
    # own C:\windows\velquist.ini (holding the lock wine_velquist_ini).  The
    # other tests look for the base file in an empty folder of their own, so
    # that a slot list written there for another test never reaches them.
    if(WIN32 AND NOT ST_LABELS MATCHES "desktop|language|csp|platform")
      set_tests_properties(${target} PROPERTIES
                           ENVIRONMENT "VELQUIST_WINDOWS_DIR=${SUITE_TEST_TMP_DIR}/no-windows-dir")
    endif()
  endforeach()
endfunction()

# suite_fuzzer(<name> SOURCES <files...> LIBS <libs...>): a libFuzzer program,
# built only with SUITE_FUZZ=ON (clang), with the sanitizer defaults that halt on
# every report.  Its seed inputs are in tests/fixtures/fuzz/<name>/, the inputs
# that once found a fault in tests/fixtures/fuzz-regression/<name>/; scripts/test.sh
# replays both and fuzzes each target for a while, scripts/fuzz.sh for longer.
function(suite_fuzzer name)
  if(NOT SUITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(SF "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${SF_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/sanitizer_options.c)
  target_link_libraries(fuzz_${name} PRIVATE ${SF_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(fuzz_${name} PRIVATE SUITE_FIXTURES_DIR="${SUITE_FIXTURES_DIR}")
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# suite_window_test(NAME <name> SCRIPT <bash script> [LABELS <labels...>] [ARGS <args...>]):
# a test of a program with windows, a bash script run under the Wine rig that uses
# scripts/wine-rig.sh's wine_desktop_* helpers, the dialog driver and wine_screenshot.
# Such tests run one at a time: they share the rig's display, and a screenshot shows
# whatever is on it.
function(suite_window_test)
  cmake_parse_arguments(SW "" "NAME;SCRIPT" "LABELS;ARGS" ${ARGN})
  if(NOT SW_LABELS)
    set(SW_LABELS desktop)
  endif()
  add_test(NAME ${SW_NAME} COMMAND bash ${SW_SCRIPT} ${SW_ARGS})
  set_tests_properties(${SW_NAME} PROPERTIES LABELS "${SW_LABELS}" RESOURCE_LOCK wine_display TIMEOUT 300)
endfunction()
