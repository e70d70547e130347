# Project-wide compiler settings and small helpers shared by every module.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(VESTRAL_WERROR)
  add_compile_options(-Werror)
endif()

if(VESTRAL_SANITIZE)
  add_compile_options(-fsanitize=${VESTRAL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VESTRAL_SANITIZE})
endif()

if(VESTRAL_LIBCXX)
  add_compile_options(-stdlib=libc++)
  add_link_options(-stdlib=libc++)
endif()
if(VESTRAL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Asio: standalone, C++20 coroutines, no deprecated interfaces.
add_library(vestral_asio INTERFACE)
target_compile_definitions(vestral_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio before 1.24 looks for clang's pre-standard coroutines only; clang has the standard ones.
  $<$<CXX_COMPILER_ID:Clang,AppleClang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(vestral_asio INTERFACE Threads::Threads)

# vestral_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per module, registered test by test with CTest.
function(vestral_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "VESTRAL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "VESTRAL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# vestral_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
function(vestral_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Debian's libFuzzer runtime is built against libstdc++; our code uses libc++. The two live in
  # different inline namespaces, so the runtime gets its own standard library beside ours.
  target_link_libraries(${name} PRIVATE -l:libstdc++.so.6)
endfunction()
