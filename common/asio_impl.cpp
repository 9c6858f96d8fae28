// The one translation unit that compiles Boost.Asio and Boost.Beast (see the top CMakeLists).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
