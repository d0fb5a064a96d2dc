#pragma once
// A yamux session used as a listener: each accept is the next stream the peer opened.
#include "httpx/server.h"
#include "yamux/yamux.h"

namespace oxa::httpx {

class YamuxListener final : public Listener<yamux::Stream> {
  public:
    explicit YamuxListener(std::shared_ptr<yamux::Session> s) : session_(std::move(s)) {}
    base::Result<std::shared_ptr<yamux::Stream>> Accept() override { return session_->Accept(); }
    void CloseConn(yamux::Stream &s) override { s.Close(); }

  private:
    std::shared_ptr<yamux::Session> session_;
};

} // namespace oxa::httpx
