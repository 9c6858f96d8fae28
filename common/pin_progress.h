// How far a running pin has come, kept in memory only: the pin's worker writes it as the run
// goes, status reads take a snapshot of it from other threads. Each step is one relaxed atomic
// store or add, so the walk of a large tree pays nothing it could measure for being watched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace common {

// The steps of one attempt of a pin, in order: the stack publishes the path (hashing every byte
// below it), the node sets access on every object of the published tree, then it records the
// published object.
enum class PinPhase : std::uint8_t { publishing = 0, walking = 1, recording = 2 };
constexpr std::string_view to_string(PinPhase phase) {
  switch (phase) {
    case PinPhase::publishing:
      return "publishing";
    case PinPhase::walking:
      return "walking";
    case PinPhase::recording:
      return "recording";
  }
  return "publishing";
}

struct PinProgressSnapshot {
  PinPhase phase = PinPhase::publishing;
  std::uint64_t done = 0;   // objects of the walk whose access was set
  std::uint64_t found = 0;  // objects the walk has found so far, the root included
  double seconds = 0;       // since the run began
  bool operator==(const PinProgressSnapshot&) const = default;
};

class PinProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PinProgress(Clock::time_point run_began = Clock::now()) : began_(run_began) {}
  PinProgress(const PinProgress&) = delete;
  PinProgress& operator=(const PinProgress&) = delete;

  // A new attempt of the same run: publishing again, nothing walked; the run's time goes on.
  void restart() {
    done_.store(0, std::memory_order_relaxed);
    found_.store(0, std::memory_order_relaxed);
    phase_.store(PinPhase::publishing, std::memory_order_relaxed);
  }
  void enter(PinPhase phase) { phase_.store(phase, std::memory_order_relaxed); }
  void found(std::uint64_t n = 1) { found_.fetch_add(n, std::memory_order_relaxed); }
  void done(std::uint64_t n = 1) { done_.fetch_add(n, std::memory_order_relaxed); }

  // Read from any thread. The counts are read one after the other, so a snapshot may be a
  // moment older in one than in the other; `done` is never shown above `found`.
  PinProgressSnapshot snapshot(Clock::time_point now = Clock::now()) const {
    PinProgressSnapshot s;
    s.phase = phase_.load(std::memory_order_relaxed);
    s.done = done_.load(std::memory_order_relaxed);
    s.found = found_.load(std::memory_order_relaxed);
    if (s.done > s.found) s.found = s.done;
    const std::chrono::duration<double> elapsed = now - began_;
    s.seconds = elapsed.count() > 0 ? elapsed.count() : 0;
    return s;
  }

 private:
  const Clock::time_point began_;
  std::atomic<PinPhase> phase_{PinPhase::publishing};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> found_{0};
};

}  // namespace common
