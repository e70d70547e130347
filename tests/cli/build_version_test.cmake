# The build version script against a scratch git repository: revision, release tag, override,
# no git, and no rewrite of an unchanged header (which would recompile on every build).
#   cmake -DSCRIPT=<src/cli/build_version.cmake> -DWORK=<scratch dir> -P build_version_test.cmake
find_package(Git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo" "${WORK}/plain")
set(out "${WORK}/build_version.hpp")

function(git)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -c user.name=t -c user.email=t@t -c tag.gpgSign=false
                          -c commit.gpgSign=false ${ARGN}
                  WORKING_DIRECTORY "${WORK}/repo" OUTPUT_VARIABLE o OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${e}")
  endif()
  set(git_out "${o}" PARENT_SCOPE)
endfunction()

# Runs the script and checks the version it wrote.
function(expect_version source want)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${source} -DOUTPUT=${out}
                          -DGIT_EXECUTABLE=${GIT_EXECUTABLE} ${ARGN} -P "${SCRIPT}"
                  RESULT_VARIABLE rc ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "script failed: ${e}")
  endif()
  file(READ "${out}" text)
  if(NOT text MATCHES "#define VESTRAL_BUILD_VERSION \"${want}\"\n")
    message(FATAL_ERROR "want ${want}, got:\n${text}")
  endif()
endfunction()

git(init -q)
git(commit -q --allow-empty -m one)
git(rev-parse HEAD)
string(SUBSTRING "${git_out}" 0 7 first)
expect_version("${WORK}/repo" "${first}")

# Same text: the header is left alone.
execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${out}")
expect_version("${WORK}/repo" "${first}")
file(TIMESTAMP "${out}" stamp "%Y")
if(NOT stamp STREQUAL "2001")
  message(FATAL_ERROR "an unchanged version rewrote the header")
endif()

git(tag v1.2.3)
expect_version("${WORK}/repo" "v1.2.3")

# A new commit after the tag, and a tag that is no release, give the revision again.
git(commit -q --allow-empty -m two)
git(tag nightly)
git(rev-parse HEAD)
string(SUBSTRING "${git_out}" 0 7 second)
expect_version("${WORK}/repo" "${second}")

expect_version("${WORK}/repo" "v9.0.0-rc1" -DOVERRIDE=v9.0.0-rc1)
expect_version("${WORK}/plain" "dev")

# Text that would break the string literal is refused.
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${WORK}/plain -DOUTPUT=${out}
                        "-DOVERRIDE=1\"2" -P "${SCRIPT}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "a quote in the version was accepted")
endif()
file(REMOVE_RECURSE "${WORK}")
