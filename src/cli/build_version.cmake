# Writes the header that holds vestral's buildVersion; run at every build (cmake -P), it rewrites
# OUTPUT only when the text changes, so a build without a new commit or tag recompiles nothing.
#
#   -DSOURCE_DIR=<checkout> -DOUTPUT=<header> [-DOVERRIDE=<text>] [-DGIT_EXECUTABLE=<git>]
#
# The version is OVERRIDE when given, else the release tag (v<digit>...) that names HEAD, else the
# first seven hex digits of HEAD, else "dev" (a source tree without git, such as a release tarball
# built without OVERRIDE).
cmake_minimum_required(VERSION 3.25)

set(version "${OVERRIDE}")
if(version STREQUAL "" AND GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --exact-match --match "v[0-9]*" HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT tag STREQUAL "")
    set(version "${tag}")
  else()
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${revision}" 0 7 version)
    endif()
  endif()
endif()
if(version STREQUAL "")
  set(version "dev")
endif()
# The text goes into a C++ string literal.
if(NOT version MATCHES "^[A-Za-z0-9._+~-]+$")
  message(FATAL_ERROR "build version ${version}: only letters, digits and ._+~- are allowed")
endif()

set(text "// Generated at build time by src/cli/build_version.cmake.
#pragma once

#define VESTRAL_BUILD_VERSION \"${version}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
  message(STATUS "vestral buildVersion: ${version}")
endif()
