#pragma once

#include <memory>

#include "platform/http/close_signal.h"
#include "platform/http/connection_set.h"

namespace platform::http {

// Watches the connection while a handler runs and fires the request's close
// signal when the client goes. The socket's reactor reports each new arrival
// once, so the wait is armed again after bytes that are not the end and does
// not spin on them; a close that came before the wait was armed is seen by
// the look that follows arming. Use it on the connection's strand, where
// nothing else uses the socket while the handler runs; Stop it (or let it
// go) before the session uses the socket again.
class CloseWatch {
 public:
  CloseWatch(std::shared_ptr<Connection> conn, std::shared_ptr<CloseSignal> signal);
  ~CloseWatch() { Stop(); }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  void Stop();

 private:
  struct State {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<CloseSignal> signal;
    bool stopped = false;
  };

  static void Arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace platform::http
