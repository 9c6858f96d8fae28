#include "runtime/listener_handle.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/test_support.h"

namespace runtime {
namespace {

namespace asio = boost::asio;
using Kind = listener_handle::ErrorKind;

std::shared_ptr<ListenerHandle> make_handle(asio::io_context& ctx, bool support_cyfs) {
  common::Config config;
  config.support_cyfs = support_cyfs;
  auto handle = testing::run(ctx, ListenerHandle::create(config));
  EXPECT_TRUE(handle);
  return handle.value();
}

TEST(ListenerHandle, PublishQueuesInCallOrderAndAnswersAtOnce) {
  asio::io_context ctx;
  auto handle = make_handle(ctx, true);
  const auto key = common::Pubkey::default_key();
  auto res = testing::run(ctx, handle->publish("7", "photos", "2024/a b", key));
  EXPECT_EQ(res.pubkey, common::Pubkey::kDefaultText);
  EXPECT_EQ(res.file, "2024/a b");
  EXPECT_EQ(res.file_id, "");
  EXPECT_FALSE(res.failed);
  EXPECT_EQ(res.cause, "now add pin into async task queue");
  (void)testing::run(ctx, handle->publish("8", "", "x", key));

  MemStore& store = handle->pin_task()->store();
  ASSERT_EQ(store.len(), 2u);
  auto first = store.pop_front();
  EXPECT_EQ(first->id, "7");
  EXPECT_EQ(first->bucket, "photos");
  EXPECT_EQ(first->object, "2024/a b");
  EXPECT_EQ(first->retry_count, 0u);
  EXPECT_EQ(first->pubkey, key);
  EXPECT_LE(first->created_at, std::chrono::system_clock::now());
  EXPECT_EQ(store.pop_front()->id, "8");
}

TEST(ListenerHandle, DeleteOutcomes) {
  asio::io_context ctx;
  auto off = make_handle(ctx, false);
  auto on = make_handle(ctx, true);

  auto not_supported = testing::run(ctx, off->delete_("abc"));
  ASSERT_FALSE(not_supported);
  EXPECT_EQ(not_supported.error().to_string(), "CYFS Not Supported");

  auto empty = testing::run(ctx, on->delete_(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Invalid Params ");

  // Not an object id: only logged, and the id comes back as success.
  auto bad_id = testing::run(ctx, on->delete_("abc"));
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(*bad_id, "abc");

  // A well-formed id while no object stack can be reached.
  auto unreachable = testing::run(ctx, on->delete_("9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), Kind::ConnectCyfs);
  EXPECT_EQ(unreachable.error().to_string(), "Connect Cyfs error 1234");
}

TEST(ListenerHandle, PingWithoutObjectStackSupport) {
  asio::io_context ctx;
  auto handle = make_handle(ctx, false);
  common::PongState state = testing::run(ctx, handle->ping());
  EXPECT_TRUE(state.pong);
  EXPECT_FALSE(state.cyfs);
  EXPECT_EQ(state.cause, "cyfs not support");
  EXPECT_EQ(state.version, "1.0.1");
  EXPECT_EQ(state.ood_status, common::OODStatus{});
  EXPECT_EQ(state.date.size(), 13u);
  EXPECT_EQ(state.date.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace runtime
