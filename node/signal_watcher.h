// The "signals" thread: waits for the signals it watches and hands each to its handler, one at a
// time, on that thread. Every other thread blocks them (block_signals, before any thread
// starts: threads inherit the mask), so that only this thread receives them and none is
// interrupted by one.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>

namespace node {

// Blocks `signals` in the calling thread and every thread it starts later; gives the set.
sigset_t block_signals(std::initializer_list<int> signals);

// Starts the "signals" thread: `handler` runs there for each signal of `set` that arrives. The
// thread runs for the rest of the process (the process ends while it waits), so the handler
// must not refer to anything that goes away before.
void watch_signals(sigset_t set, std::function<void(int signal)> handler);

}  // namespace node
