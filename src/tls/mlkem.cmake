# ML-KEM-768: Asio-free, so it also builds for the fuzzers.
add_library(vestral_mlkem STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mlkem768.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keccak.cpp)
target_link_libraries(vestral_mlkem PUBLIC vestral_core OpenSSL::Crypto)
# The polynomial loops gain from GCC's full vectorizer, which -O2 leaves out.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/mlkem768.cpp PROPERTIES
  COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
