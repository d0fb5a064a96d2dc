# Precompiled headers. Parsing fmt, Asio, Beast's HTTP and googletest costs seconds in every
# translation unit that includes them, more than most of our own files take to compile. Two
# headers are precompiled once and reused: one for the libraries that use Asio, one for the
# test programs. GCC rejects a precompiled header when a macro defined for it is missing or
# different where it is used (-Winvalid-pch, an error under -Werror), so each holder below
# links only what every user of it also has. ccache caches their users only with the
# sloppiness set in the top-level file.
option(OXA_PCH "precompile the heavy third-party headers" ON)
set(oxa_pch_common
    <fmt/format.h>
    <boost/system/error_code.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/post.hpp>
    <boost/asio/bind_executor.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp>
    <boost/asio/ssl.hpp>
    <boost/beast/core.hpp>
    <boost/beast/http.hpp>)
if(OXA_PCH)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch_holder.cpp CONTENT "")
  add_library(oxa_pch_lib OBJECT ${PROJECT_BINARY_DIR}/pch_holder.cpp)
  target_link_libraries(oxa_pch_lib PRIVATE oxa_asio_headers Boost::json fmt::fmt Threads::Threads)
  target_precompile_headers(oxa_pch_lib PRIVATE ${oxa_pch_common})
  if(OXA_TESTS)
    add_library(oxa_pch_test OBJECT ${PROJECT_BINARY_DIR}/pch_holder.cpp)
    target_link_libraries(oxa_pch_test PRIVATE oxa_asio_headers Boost::json fmt::fmt
                          Threads::Threads GTest::gtest)
    target_precompile_headers(oxa_pch_test PRIVATE ${oxa_pch_common} <gtest/gtest.h>)
  endif()
endif()

# oxa_use_pch(<target> lib|test): the target compiles with that precompiled header. Asio's
# headers define objects that call into its compiled part, so a test program links oxa_asio
# even when its module lies below it (the name is resolved once every module is declared);
# a library using the header reaches oxa_asio through its own dependencies.
function(oxa_use_pch target kind)
  if(OXA_PCH)
    if(kind STREQUAL "test")
      target_link_libraries(${target} PRIVATE oxa_asio)
    else()
      target_link_libraries(${target} PRIVATE oxa_asio_headers)
    endif()
    target_precompile_headers(${target} REUSE_FROM oxa_pch_${kind})
  endif()
endfunction()
