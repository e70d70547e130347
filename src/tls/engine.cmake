# The TLS 1.3 and 1.2 client engine: sans-I/O, so it also builds for the fuzzers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VESTRAL_CERT_COMPRESSION REQUIRED IMPORTED_TARGET libbrotlidec zlib libzstd)

add_library(vestral_tls STATIC crypto.cpp key_share.cpp cert_verify.cpp client_engine.cpp handshake13.cpp
  handshake12.cpp tls12.cpp)
target_include_directories(vestral_tls PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vestral_tls PUBLIC vestral_core vestral_tls_hello vestral_mlkem OpenSSL::Crypto
  PRIVATE PkgConfig::VESTRAL_CERT_COMPRESSION)

# The I/O side: the system's roots and clock for real dials (the fuzzers use them too), and the
# connection that drives the engine over a socket.
add_library(vestral_tls_system_trust STATIC system_trust.cpp)
target_link_libraries(vestral_tls_system_trust PUBLIC vestral_tls)

if(NOT VESTRAL_FUZZ)
  add_library(vestral_tls_conn STATIC tls_conn.cpp)
  target_link_libraries(vestral_tls_conn PUBLIC vestral_tls vestral_tls_system_trust vestral_net)
endif()
