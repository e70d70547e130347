# ccache, when installed, for every compile. The cache is the user's default one; paths are taken
# relative to the source directory and the working directory is left out of the hash, so a fresh
# clone in another folder hits what an earlier build of the same sources left there.
if(NOT VESTRAL_CCACHE)
  return()
endif()
find_program(VESTRAL_CCACHE_PROGRAM ccache)
if(NOT VESTRAL_CCACHE_PROGRAM)
  return()
endif()
set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    ${VESTRAL_CCACHE_PROGRAM})
foreach(lang C CXX)
  # A plain "ccache" launcher from the environment gets the same settings; any other is kept.
  if(NOT CMAKE_${lang}_COMPILER_LAUNCHER OR CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${launcher})
  endif()
endforeach()
