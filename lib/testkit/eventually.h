// Waiting for a condition that another process or thread brings about, with a deadline: never a
// bare sleep.
#pragma once

#include <chrono>
#include <functional>

namespace testkit {

// Asks `done` every `every` until it holds: true then; false when it does not hold at the end of
// `limit` either.
bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30),
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(20));

}  // namespace testkit
