/*
 * Checks the exact display text for every error kind, so that a changed word or space fails the
 * test.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

namespace runtime::listener_handle {
namespace {

TEST(ListenerHandleError, DisplaysItsFixedTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  // One row for each ErrorKind. The empty Invalid Params payload shows that the trailing space
  // stays; the I/O text is the platform's own message for the error code.
  const Case cases[] = {
      {Error::certificate("bad cert"), "Certificate: bad cert"},
      {Error::io(std::make_error_code(std::errc::connection_refused)), "I/O: Connection refused"},
      {Error::invalid_uri("http://x:y", "invalid port"), "Invalid URI http://x:y: invalid port"},
      {Error::invalid_params(""), "Invalid Params "},
      {Error::connect_cyfs("1234"), "Connect Cyfs error 1234"},
      {Error::cyfs_not_supported(), "CYFS Not Supported"},
      {Error::send_failed(), "send failed"},
      {Error::timeout(), "Timeout"},
      {Error::unknown("stack down"), "unkown error stack down"},
      {Error::retry_failed("gave up"), "backoff error gave up"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace runtime::listener_handle
