/*
 * Checks the exact text of a ServeError and of the IoError inside it, and how errno values map to
 * error kinds. The debug form is compared whole for an OS error and for a custom one, since the
 * two print different fields.
 */
#include "engine/serve_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ServeError, DescribesAnOsError) {
  ServeError e{400, IoError::os(EADDRINUSE)};
  // The 98 here and below is Linux's value of EADDRINUSE; on a platform with another value the
  // test fails.
  EXPECT_EQ(e.debug_string(),
            "Error {\n"
            "    status: 400,\n"
            "    error: Os {\n"
            "        code: 98,\n"
            "        kind: AddrInUse,\n"
            "        message: \"Address already in use\",\n"
            "    },\n"
            "}");
  EXPECT_EQ(e.to_string(), "Address already in use (os error 98)");
}

TEST(ServeError, DescribesACustomError) {
  ServeError e{400, IoError::custom(IoErrorKind::Other, "parsing TLS listeners not supported yet")};
  EXPECT_EQ(e.debug_string(),
            "Error {\n"
            "    status: 400,\n"
            "    error: Custom {\n"
            "        kind: Other,\n"
            "        error: \"parsing TLS listeners not supported yet\",\n"
            "    },\n"
            "}");
}

TEST(ServeError, EscapesQuotedText) {
  IoError e =
      IoError::custom(IoErrorKind::InvalidInput, "unable to parse listener from `a\"b\\c\n`");
  // A quote, a backslash and a newline must each come out as two characters. Only this part is
  // searched for, so the layout around it is not checked.
  EXPECT_NE(e.debug_string().find("\"unable to parse listener from `a\\\"b\\\\c\\n`\""),
            std::string::npos);
}

TEST(ServeError, NamesErrorKinds) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string_view name;
  };
  // EACCES and EPERM share one kind; 12345, which is no errno value, must fall to Uncategorized.
  const Case cases[] = {
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable, "AddrNotAvailable"},
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EDQUOT, IoErrorKind::FilesystemQuotaExceeded, "FilesystemQuotaExceeded"},
      {12345, IoErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_kind(c.code), c.kind) << c.code;
    EXPECT_EQ(kind_name(c.kind), c.name) << c.code;
  }
  EXPECT_EQ(kind_name(IoErrorKind::Other), "Other");
}

}  // namespace
}  // namespace engine
