#pragma once
// Waiting for a condition, the two ways the tests need.

#include <functional>

// Runs the event loop until `done` holds. Unlike QTest::qWait, which sleeps between event passes,
// the loop wakes at once on port activity, so a ping-pong runs at full speed.
bool WaitFor(const std::function<bool()> &done, int timeoutMs = 10000);

// Polls `done` without running an event loop, for conditions another thread or process makes true.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 10000);
