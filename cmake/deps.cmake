find_package(Threads REQUIRED)
# Boost 1.81 from Debian's libboost1.81-dev family; the 1.74 default packages are not used.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(sodium INTERFACE IMPORTED)
target_link_libraries(sodium INTERFACE PkgConfig::SODIUM)
# Debian's lwIP 2.1.3 (liblwip-dev): a threaded build (NO_SYS 0, core locking) whose
# lwipopts.h is installed with the headers, so our view of its structures matches it.
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
add_library(lwip INTERFACE IMPORTED)
target_link_libraries(lwip INTERFACE PkgConfig::LWIP)
if(OXA_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
endif()
if(OXA_BENCH)
  find_package(benchmark REQUIRED)
endif()
# usrsctp (Debian libusrsctp-dev 0.9.5): SCTP for data channels, in AF_CONN mode.
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
add_library(usrsctp INTERFACE IMPORTED)
target_link_libraries(usrsctp INTERFACE PkgConfig::USRSCTP)
# Asio and Beast in separate-compilation mode: their implementation is compiled once, in
# src/asio/impl.cpp, and every target that includes them carries these definitions (a
# translation unit without them would compile all of Asio inline again).
add_library(oxa_asio_headers INTERFACE)
target_compile_definitions(oxa_asio_headers INTERFACE BOOST_ASIO_SEPARATE_COMPILATION
                           BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(oxa_asio_headers INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto)
