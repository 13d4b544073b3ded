/*
 * Runs a loopback HTTP server that hands each GET and POST to one replaceable answer function, and
 * offers bodies far larger than the memory they take. The mutex guards the swap of that function
 * against httplib's worker threads. The streaming helpers only install a provider on the response;
 * httplib calls it later, piece by piece, so its state lives in a shared_ptr that the provider
 * holds.
 */
#include "support/hostile_http.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <stdexcept>

#include "support/patient_server.h"

namespace corvane::testing {

HostileHttp::HostileHttp() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    ++answering_;
    Answer a;
    {
      // The function is copied out and called unlocked, so an answer that blocks holds up neither
      // answer() nor other requests.
      std::lock_guard lock(mu_);
      a = answer_;
    }
    if (a) {
      a(req, res);
    } else {
      res.status = 404;
    }
    // httplib calls an installed provider after the handler returns, so a body still streaming is
    // not counted.
    --answering_;
  };
  // A client held back by a loaded machine is not cut off: what ends an
  // answer is the client's own bound.
  wait_for_slow_clients(http_);
  http_.Get(".*", serve);
  http_.Post(".*", serve);
  port_ = http_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("hostile server could not listen");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
}

HostileHttp::~HostileHttp() {
  http_.stop();
  // stop makes the listen call return; destroying a thread_ that is still joinable would end the
  // program.
  thread_.join();
}

std::string HostileHttp::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HostileHttp::answer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}

std::string HostileHttp::nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void HostileHttp::stream(httplib::Response& res, const std::string& type, std::string head, std::string unit,
                         std::size_t count, std::string tail) {
  struct State {
    std::string head, unit, tail;
    std::size_t left;
    int stage = 0;
  };
  auto st = std::make_shared<State>(State{std::move(head), std::move(unit), std::move(tail), count});
  res.set_chunked_content_provider(type, [st](std::size_t, httplib::DataSink& sink) {
    if (st->stage == 0) {
      st->stage = 1;
      return sink.write(st->head.data(), st->head.size());
    }
    // A unit of 100 bytes goes out 655 at a time (65536 / 100); one of 100000 bytes gives 0,
    // raised to 1. The inner max keeps an empty unit from dividing by zero.
    if (st->stage == 1 && st->left > 0) {
      // About 64 KB a piece.
      std::size_t n =
          std::min(st->left, std::max<std::size_t>(1, (64u << 10) / std::max<std::size_t>(1, st->unit.size())));
      std::string piece;
      piece.reserve(n * st->unit.size());
      for (std::size_t i = 0; i < n; ++i) piece += st->unit;
      st->left -= n;
      return sink.write(piece.data(), piece.size());
    }
    if (st->stage == 1) {
      st->stage = 2;
      return sink.write(st->tail.data(), st->tail.size());
    }
    sink.done();
    return true;
  });
}

void HostileHttp::announced(httplib::Response& res, const std::string& type, std::string head, std::string unit,
                            std::size_t length, std::shared_ptr<std::atomic<std::size_t>> sent) {
  // About 64 KB of units, the head in front of the first.
  std::string piece;
  while (piece.size() < (64u << 10)) piece += unit;
  // The piece holds whole units, 21846 of a 3-byte one, so wrapping round at its end continues the
  // pattern.
  auto text = std::make_shared<const std::pair<std::string, std::string>>(std::move(head), std::move(piece));
  res.set_content_provider(length, type, [text, sent](std::size_t offset, std::size_t n, httplib::DataSink& sink) {
    const std::string& from = offset < text->first.size() ? text->first : text->second;
    // With a 10-byte head, offset 4 reads the head at 4 and takes at most 6 bytes; offset 12 reads
    // the units at 2. One call never spans both.
    const std::size_t at = offset < text->first.size() ? offset : (offset - text->first.size()) % text->second.size();
    const std::size_t take = std::min(n, from.size() - at);
    *sent += take;
    return sink.write(from.data() + at, take);
  });
}

void HostileHttp::stream_units(httplib::Response& res, const std::string& type, std::string head, Unit unit,
                               std::size_t count, std::string tail) {
  struct State {
    std::string head;
    Unit unit;
    std::string tail;
    std::size_t count;
    std::size_t next = 0;
    int stage = 0;
  };
  auto st = std::make_shared<State>(State{std::move(head), std::move(unit), std::move(tail), count});
  res.set_chunked_content_provider(type, [st](std::size_t, httplib::DataSink& sink) {
    if (st->stage == 0) {
      st->stage = 1;
      return sink.write(st->head.data(), st->head.size());
    }
    // Units are made only when their piece is due, in order from 0 to count - 1, on a server
    // thread. With a count of 0 the tail follows the head directly.
    if (st->stage == 1 && st->next < st->count) {
      // About 64 KB a piece.
      std::string piece;
      while (st->next < st->count && piece.size() < (64u << 10)) piece += st->unit(st->next++);
      return sink.write(piece.data(), piece.size());
    }
    if (st->stage == 1) {
      st->stage = 2;
      return sink.write(st->tail.data(), st->tail.size());
    }
    sink.done();
    return true;
  });
}

}  // namespace corvane::testing
