#include "api/listener_engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/listener_body.h"
#include "api/listener_pool.h"
#include "base/free_memory.h"
#include "base/read_gate.h"
#include "base/text.h"
#include "base/thread.h"

namespace corvane::api {

namespace {

// Stream writer of one answer; a watcher thread ends its context when the
// peer hangs up, so that a producer waiting for data notices at once.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, int fd, const Context& parent) : sink_(sink), ctx_(parent.child()) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ >= 0) {
      watcher_ = OwnedThread("answer-watch", [this, fd] {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
        for (;;) {
          int n = ::poll(p, 2, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) ctx_.cancel();
          return;
        }
      });
    }
  }
  ~SinkWriter() override {
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      watcher_.join();
      ::close(wake_);
    }
  }

  bool write(std::string_view data) override {
    if (!ok_) return false;
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    if (!ok_) ctx_.cancel();
    return ok_;
  }
  const Context& context() const override { return ctx_; }

 private:
  httplib::DataSink& sink_;
  Context ctx_;
  bool ok_ = true;
  int wake_ = -1;
  OwnedThread watcher_;
};

// Runs a body producer; a failure cuts the answer off (its status is out).
bool run_stream(const Response::StreamFn& fn, StreamWriter& w) {
  try {
    fn(w);
    return true;
  } catch (const std::exception& e) {
    default_logger().with({{"component", "api"}}).error("streamed answer failed", {{"err", e}});
    return false;
  }
}

}  // namespace

HttpListener::Engine::Engine(HttpListener& owner) : owner_(owner) {
  // Writers of streamed answers give up once this reads as invalid; we
  // never let it, since stopping is ours.
  svr_sock_ = 0;
  // Only the header text of kept-alive answers; the loop is ours.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(owner.limits_.idle_timeout).count());
  set_keep_alive_max_count(1'000'000);
  set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    handle(hreq, hres);
    return HandlerResponse::Handled;
  });
}

bool HttpListener::Engine::run_one(ConnStream& strm, bool close_connection, bool& connection_closed) {
  const bool kept = process_request(strm, close_connection, connection_closed, [](httplib::Request& req) {
    // Headers are in: the header limits no longer apply.
    if (t_serving_conn) {
      t_serving_conn->deadline.reset();
      t_serving_conn->in_headers = false;
    }
    // Answers are never compressed (event streams must flow) nor cut to
    // ranges here: a route that honours "Range" cuts its own answer.
    req.headers.erase("Accept-Encoding");
    req.ranges.clear();
  });
  if (take_give_back()) give_free_memory_back();
  return kept;
}

void HttpListener::Engine::handle(const httplib::Request& hreq, httplib::Response& hres) {
  Conn& c = *t_serving_conn;
  Request req;
  req.method = hreq.method;
  req.set_target(hreq.target);
  for (const auto& [k, v] : hreq.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers.emplace_back(k, v);
  }
  // Each request is a call of its own on the program's bound of heavy reads.
  req.set_context(c.ctx.with_meter(ReadGate::program().meter()));
  bool trusted = c.trusted.load();
  req.on_trusted = [&c, &trusted] {
    trusted = true;
    c.trusted = true;
  };
  ConnStream strm(c);
  req.body_source = [&strm, &c, &hreq, &req](const Request::BodySink& sink) {
    bool over = false;
    const bool whole = read_request_body(strm, c, hreq, sink, req.body_limit(), &over);
    if (over) req.mark_body_over_limit();
    return whole;
  };
  Response res;
  try {
    owner_.serve_(req, res);
  } catch (const std::exception& e) {
    owner_.log_.error("request failed", {{"path", req.path}, {"err", e}});
    res = Response{};
    res.text(500, "internal error\n");
  }
  req.on_trusted = nullptr;
  // A body left unread (the answer came first) would be taken for the next
  // request: a small one is read away after the answer, anything else goes
  // with the connection. A connection that never showed the token is not
  // kept, so nothing of its body is read.
  if (!trusted) {
    c.close_after = true;
  } else if (!req.body_taken()) {
    constexpr size_t kDrainLimit = 1u << 20;
    std::string cl = hreq.get_header_value("Content-Length");
    if (!hreq.get_header_value("Transfer-Encoding").empty()) {
      c.close_after = true;
    } else if (!cl.empty()) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
      if (*end != '\0' || n > kDrainLimit) {
        c.close_after = true;
      } else {
        c.drain = static_cast<size_t>(n);
      }
    }
  }
  if (c.close_after) hres.set_header("Connection", "close");
  hres.status = res.status;
  for (auto& [k, v] : res.headers) {
    if (iequals(k, "Content-Type") && res.streamer) continue;
    hres.headers.emplace(k, v);
  }
  if (res.streamer) {
    c.hold_header = false;  // the head goes out before the producer runs
    // The answer may take long (the event stream has no end): this thread
    // leaves the pool while it is written.
    if (!c.detached) {
      owner_.pool_->detach();
      c.detached = true;
    }
    std::string type = res.header("Content-Type");
    int fd = c.fd;
    auto fn = std::make_shared<Response::StreamFn>(std::move(res.streamer));
    Context parent = owner_.base_ctx_;
    if (res.stream_length >= 0) {
      auto ran = std::make_shared<bool>(false);
      hres.set_content_provider(static_cast<size_t>(res.stream_length), type,
                                [fn, fd, parent, ran](size_t, size_t, httplib::DataSink& sink) {
                                  if (*ran) return false;  // the producer wrote less than announced
                                  *ran = true;
                                  SinkWriter w(sink, fd, parent);
                                  return run_stream(*fn, w);
                                });
    } else {
      hres.set_chunked_content_provider(type, [fn, fd, parent](size_t, httplib::DataSink& sink) {
        bool ok;
        {
          SinkWriter w(sink, fd, parent);
          ok = run_stream(*fn, w);
        }
        if (ok) sink.done();
        return ok;
      });
    }
  } else {
    hres.body = std::move(res.body);
  }
}

}  // namespace corvane::api
