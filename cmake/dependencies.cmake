# System libraries, all from Debian packages installed by scripts/bootstrap.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
# Stack frames with files and lines for the wallet's fault guard.
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_backtrace)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(leveldb REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Reed-Solomon parity: ISA-L applies the generator rows our code builds.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# QUIC transport: ngtcp2 with its GnuTLS crypto back end.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
if(ZELB_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELB_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Key store: secp256k1 keys (with the extrakeys module for Taproot) and
# Crypto++ for Keccak-256 and BLAKE2b; the log store's S2 codec takes its
# CRC-32C from Crypto++ too (no other library here has that polynomial).
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
# Log store encryption at rest: XChaCha20-Poly1305 and XChaCha20 (OpenSSL
# has no XChaCha20).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The wallet's TRON node client: gRPC's generic stub. Only its libraries are
# taken: its compile flags would differ from the shared precompiled header's.
pkg_check_modules(GRPCPP REQUIRED grpc++)
# Log store record checksums: HighwayHash-64 (Debian ships no CMake or
# pkg-config file for it).
find_path(HIGHWAYHASH_INCLUDE_DIR highwayhash/c_bindings.h REQUIRED)
find_library(HIGHWAYHASH_LIBRARY highwayhash REQUIRED)
add_library(highwayhash::highwayhash UNKNOWN IMPORTED)
set_target_properties(highwayhash::highwayhash PROPERTIES
  IMPORTED_LOCATION ${HIGHWAYHASH_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${HIGHWAYHASH_INCLUDE_DIR})
