// Helper process of the journal's process tests (not part of the product).
//
//   journal_child stream <dir>   accepts pins from 4 threads and runs them from a fifth
//                                (take, mark pinned with a report), printing "A <id>" once an
//                                accept and "P <id>" once a pinned mark is acknowledged; runs
//                                until killed
//   journal_child open <dir>     opens the journal and exits 0, or prints the error and exits
//                                3 when the folder is locked (1 for other errors)
//   journal_child hold <dir>     opens the journal, prints "ready" and waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"

namespace {

// One write(2) per line: a line is either in the pipe whole or not at all when the process is
// killed.
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int stream(const std::string& dir) {
  journal::Options options;
  options.state_dir = dir;
  auto opened = journal::Journal::open(options);
  if (!opened) {
    say("E " + opened.error().message);
    return 1;
  }
  journal::Journal& j = **opened;
  const std::string run = std::to_string(::getpid());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        journal::NewPin pin{run + "-" + std::to_string(t) + "-" + std::to_string(i), "b",
                            "o/" + std::to_string(i),
                            "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
        auto a = j.async_accept(pin, journal::blocking);
        if (!a) {
          say("E " + a.error().message);
          continue;
        }
        say("A " + a->request_id.to_string());
      }
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      auto taken = j.async_take_next(journal::Journal::Wait::yes, journal::blocking);
      if (!taken || !taken->has_value()) continue;
      const journal::QueuedPin& pin = **taken;
      common::CyfsPinInfo info{
          pin.pin.pin_id, pin.pin.pubkey, "file-" + pin.pin.pin_id, {{"leaf", "leaf-id"}}};
      auto pinned = j.async_mark_pinned(pin.request_id, std::move(info), journal::blocking);
      if (pinned) say("P " + pin.request_id.to_string());
    }
  });
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: journal_child stream|open|hold <dir>\n");
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "stream") return stream(dir);
  journal::Options options;
  options.state_dir = dir;
  auto j = journal::Journal::open(options);
  if (!j) {
    say(j.error().message);
    return j.error().code == journal::ErrorCode::locked ? 3 : 1;
  }
  if (mode == "hold") {
    say("ready");
    for (;;) ::pause();
  }
  return 0;
}
