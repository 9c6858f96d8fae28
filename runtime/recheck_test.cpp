#include "runtime/recheck.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using journal::PinState;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;

ObjId object_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x10;
  bytes[31] = n;
  return ObjId(bytes);
}

// What the fake stack answers for a record: whole, gone, or a failed check.
enum class Answer { whole, gone, unreachable };

// The rechecker over an in-memory journal, a fake stack and a clock that only its pauses move.
class RecheckTest : public ::testing::Test {
 protected:
  RecheckTest() {
    journal::Options options;
    options.clock = [this] { return now_.load(); };
    journal_ = journal::Journal::open(std::move(options)).value();
    group_ = std::make_shared<WorkerGroup>(ctx_.get_executor());
  }

  // A pinned pin of object `n`, pinned now; its request id.
  journal::RequestId pinned(std::uint8_t n) {
    const std::string file = object_id(n).to_base58();
    journal::NewPin pin{"p" + std::to_string(n), "", "dir" + std::to_string(n),
                        "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
    const auto id = journal_->async_accept(pin, journal::blocking)->request_id;
    EXPECT_TRUE(journal_->async_mark_pinning(id, journal::blocking));
    common::CyfsPinInfo info{pin.pin_id, pin.pubkey, file, {}};
    EXPECT_TRUE(journal_->async_mark_pinned(id, info, journal::blocking));
    now_ = now_.load() + 1s;
    return id;
  }

  RecheckDeps deps() {
    RecheckDeps d;
    d.connect = [this](const common::AsyncSleep&) -> asio::awaitable<std::optional<RecordChecker>> {
      ++connects_;
      co_return RecordChecker([this](ObjId id) -> stack::Task<ood_storage::RecordCheck> {
        checked_at_.push_back({id.to_base58(), now_.load()});
        Answer& a = answers_[id.to_base58()];
        const Answer answer = a;
        if (a == Answer::unreachable) a = Answer::whole;  // once
        if (answer == Answer::unreachable)
          co_return common::unexpected(StackError(StackErrorCode::ConnectFailed, "refused"));
        if (answer == Answer::gone)
          co_return ood_storage::RecordCheck{false, "the record /vood/" + id.to_base58()};
        co_return ood_storage::RecordCheck{true, {}};
      });
    };
    d.clock = [this] { return now_.load(); };
    // Every pause moves the clock; enough of them end the run.
    d.sleep = [this](std::chrono::milliseconds wait) -> asio::awaitable<bool> {
      now_ = now_.load() + wait;
      if (++sleeps_ == max_sleeps_) group_->request();
      co_return true;
    };
    return d;
  }

  void run(RecheckOptions options) {
    bool ended = false;
    asio::co_spawn(ctx_, run_rechecks(journal_, group_, removals_, options, deps()),
                   [&](std::exception_ptr e) {
                     ended = true;
                     EXPECT_FALSE(e);
                   });
    while (!ended && ctx_.run_one() > 0) {
    }
    ctx_.restart();
    ASSERT_TRUE(ended);
  }

  journal::PinRecord record(const journal::RequestId& id) {
    return journal_->async_get(id, journal::blocking)->value();
  }

  asio::io_context ctx_;
  std::atomic<journal::Time> now_{journal::Time(1'700'000'000'000ms)};
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<WorkerGroup> group_;
  std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, journal::Time>> checked_at_;
  int connects_ = 0;
  int sleeps_ = 0;
  int max_sleeps_ = 400;
};

TEST_F(RecheckTest, ChecksWhatIsDueAndPinsAgainOnlyWhatTheStackLost) {
  const journal::Time start = now_.load();
  const auto whole = pinned(1), flaky = pinned(2), deleting = pinned(3), lost = pinned(4);
  answers_[object_id(2).to_base58()] = Answer::unreachable;
  answers_[object_id(3).to_base58()] = Answer::gone;
  answers_[object_id(4).to_base58()] = Answer::gone;
  removals_->begin(object_id(3).to_base58());

  run({.interval = 1h, .rate = 10, .max_poll = 60s});

  // Nothing before it was due: an hour after its pinning, its last check.
  ASSERT_FALSE(checked_at_.empty());
  EXPECT_GE(checked_at_.front().second, start + 1h);
  EXPECT_EQ(checked_at_.front().first, object_id(1).to_base58());
  EXPECT_EQ(record(whole).state, PinState::pinned);
  ASSERT_TRUE(record(whole).checked.has_value());
  EXPECT_GE(*record(whole).checked, start + 1h);
  // A stack out of reach ends the batch; the handle is opened again before the next check, and
  // the pin that failed waits for the next pass.
  EXPECT_EQ(connects_, 2);
  EXPECT_EQ(record(flaky).state, PinState::pinned);
  EXPECT_EQ(record(flaky).checked, std::nullopt);
  // A record a delete is removing is left to the delete.
  EXPECT_EQ(record(deleting).state, PinState::pinned);
  EXPECT_EQ(record(deleting).checked, std::nullopt);
  // A lost one is queued again with what is missing.
  const journal::PinRecord again = record(lost);
  EXPECT_EQ(again.state, PinState::queued);
  EXPECT_EQ(again.error,
            "lost from the stack: the record /vood/" + object_id(4).to_base58() + " is gone");
  // While it waits in the queue, no further check runs: pins come first.
  std::size_t after_lost = 0;
  for (std::size_t i = 0; i < checked_at_.size(); ++i)
    if (checked_at_[i].first == object_id(4).to_base58()) after_lost = i;
  EXPECT_EQ(after_lost + 1, checked_at_.size());

  // At most `rate` checks a second: consecutive checks are a tenth of a second apart or more.
  for (std::size_t i = 1; i < checked_at_.size(); ++i)
    EXPECT_GE(checked_at_[i].second - checked_at_[i - 1].second, 100ms) << i;
}

TEST_F(RecheckTest, ACheckedPinWaitsAWholeIntervalAndNothingOpensTheStackBeforeAPinIsDue) {
  max_sleeps_ = 50;
  run({.interval = 1h, .rate = 10, .max_poll = 60s});
  EXPECT_EQ(connects_, 0) << "no pin, no handle";

  const auto id = pinned(1), flaky = pinned(2);
  answers_[object_id(2).to_base58()] = Answer::unreachable;
  max_sleeps_ = sleeps_ + 200;  // about 200 minutes of pauses
  group_ = std::make_shared<WorkerGroup>(ctx_.get_executor());
  run({.interval = 1h, .rate = 10, .max_poll = 60s});
  // Checked about once an hour: at one, two and three hours.
  std::vector<journal::Time> first;
  for (const auto& [file, at] : checked_at_)
    if (file == object_id(1).to_base58()) first.push_back(at);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_GT(first[1] - first[0], 1h);
  EXPECT_LT(first[1] - first[0], 1h + 2min);
  EXPECT_EQ(record(id).state, PinState::pinned);
  // The failed check came again in the next pass, a minute later, on a handle opened anew.
  EXPECT_EQ(connects_, 2);
  ASSERT_TRUE(record(flaky).checked.has_value());
  EXPECT_EQ(record(flaky).state, PinState::pinned);
  // Off: nothing at all.
  checked_at_.clear();
  group_ = std::make_shared<WorkerGroup>(ctx_.get_executor());
  max_sleeps_ = sleeps_ + 200;
  run({.interval = 0s, .rate = 10, .max_poll = 60s});
  EXPECT_TRUE(checked_at_.empty());
}

}  // namespace
}  // namespace runtime
