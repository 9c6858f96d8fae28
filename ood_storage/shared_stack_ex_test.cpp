/*
 * Runs resolve_ood against a scripted local HTTP server and checks both sides of the exchange: the
 * id or error that comes back, and the request that went out. Each case has its own server,
 * io_context and client, so the requests seen belong to that case alone.
 */
#include "ood_storage/shared_stack_ex.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "stack/client_test_util.h"
#include "stack/test_ids.h"
#include "stack/test_raw_server.h"

namespace ood_storage {
namespace {

using stack::ObjId;
using stack::StackErrorCode;
using stack::test_util::Action;
using stack::test_util::http_reply;
using stack::test_util::RawServer;
using stack::test_util::SeenRequest;

using stack::test_util::id_of;

// The stack may know any number of devices for an owner; the node works with the first one. An
// owner without any is NotFound, never an arbitrary id.
TEST(VoodSharedCyfsStackClient, ResolveOodGivesTheFirstDeviceOrNotFound) {
  const ObjId owner = id_of(1), first = id_of(2), second = id_of(3);
  struct Case {
    std::string device_list;
    std::optional<ObjId> resolved;  // absent: NotFound
  };
  // With two devices listed, only id 2 may come back, not id 3: the order of the list decides.
  const Case cases[] = {
      {R"([")" + first.to_base58() + R"(",")" + second.to_base58() + R"("])", first},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_list);
    // The reply is a 200 in both cases, so an empty list is a successful answer and not an HTTP
    // error.
    RawServer server([&](const SeenRequest&) {
      return Action::answer(http_reply(200, R"({"device_list":)" + c.device_list + "}",
                                       "Content-Type: application/json\r\n"));
    });
    boost::asio::io_context ioc;
    stack::StackClient::Options options;
    options.endpoint = server.endpoint();
    auto client = stack::StackClient::open(ioc.get_executor(), id_of(9), options).value();
    const VoodSharedCyfsStackClient shared(client, id_of(9));

    auto resolved = stack::test_util::run(ioc, shared.resolve_ood(owner));
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(*resolved, *c.resolved);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().code(), StackErrorCode::NotFound);
      EXPECT_NE(resolved.error().msg().find("no ood device for " + owner.to_base58()),
                std::string::npos)
          << resolved.error().msg();
    }
    // The owner is what was asked about.
    const auto seen = server.requests();
    // Exactly one request: opening the client sent nothing of its own, and front() is the query.
    ASSERT_EQ(seen.size(), 1u);
    const std::string& head = seen.front().head;
    // rfind from position 0 matches only at the very start of the head.
    EXPECT_EQ(head.rfind("GET /util/resolve_ood HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncyfs-object-id: " + owner.to_base58() + "\r\n"), std::string::npos)
        << head;
  }
}

}  // namespace
}  // namespace ood_storage
