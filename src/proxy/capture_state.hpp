#pragma once
// The capture layer's shared state: the safe-mode flag behind an asynchronous lock.
#include "proxy/async_mutex.hpp"

#include <memory>

namespace orvalis::proxy {

struct CaptureState {
  explicit CaptureState(bool safe_mode_on) : safe_mode(safe_mode_on) {}
  // Guards safe_mode and serialises the request hooks. Read or write safe_mode only while
  // holding it.
  AsyncMutex lock;
  bool safe_mode;
};

using SharedCaptureState = std::shared_ptr<CaptureState>;

}  // namespace orvalis::proxy
