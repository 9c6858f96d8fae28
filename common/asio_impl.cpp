// Boost.Asio and Boost.Beast, compiled once for the whole project (see the top CMakeLists).
#include <boost/asio/impl/src.hpp>
// Beast's HTTP parser is compiled in beast_parser_impl.cpp, without assertions (see there).
#define BOOST_BEAST_HTTP_IMPL_BASIC_PARSER_IPP
#include <boost/beast/src.hpp>
