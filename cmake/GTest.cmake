# GoogleTest. Debian's prebuilt libgtest is built against libstdc++, so a libc++ build compiles
# GoogleTest from the sources the same package ships in /usr/src/googletest.
if(NOT VESTRAL_LIBCXX)
  find_package(GTest REQUIRED)
  return()
endif()
find_path(VESTRAL_GTEST_SOURCE_DIR CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH
          DOC "GoogleTest sources, built here for a libc++ build")
if(NOT VESTRAL_GTEST_SOURCE_DIR)
  message(FATAL_ERROR "a libc++ build needs the GoogleTest sources (Debian: libgtest-dev, "
                      "/usr/src/googletest); set VESTRAL_GTEST_SOURCE_DIR")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VESTRAL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                 SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  # Their code, their warnings: ours are errors only for our code.
  target_compile_options(${t} PRIVATE -Wno-error)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()
