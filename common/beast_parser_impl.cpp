// Beast's HTTP parser, compiled apart from the rest of Beast (common/asio_impl.cpp) and without
// Boost's assertions. Beast 1.81 asserts that the last chunk of a chunked body spans at least 5
// bytes when it reads it again after more bytes came; a body that starts with "0\r\n" followed
// by a single byte breaks that, so any client (or a stack reply) could abort a build with
// assertions, the debug, test and fuzz builds, at will. The code behind the assertion reads
// those 4 bytes correctly: it is what a release build runs.
#define BOOST_DISABLE_ASSERTS
#define BOOST_BEAST_SOURCE
#include <boost/beast/core/detail/config.hpp>
#include <boost/beast/http/impl/basic_parser.ipp>
