#pragma once
// A scripted HTTP server on loopback that answers as a hostile or broken
// server would: texts nested without end, answers of hundreds of megabytes
// streamed without being held, pages that link on forever, waits of a year.
// One fixture for the protocols over HTTP (JMAP, Graph, EWS); each test
// sets the answer function, which sees every request.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::testing {

class HostileHttp {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  HostileHttp();
  ~HostileHttp();
  HostileHttp(const HostileHttp&) = delete;
  HostileHttp& operator=(const HostileHttp&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  void answer(Answer a);
  // Requests received so far, and those being answered now.
  std::size_t requests() const { return requests_.load(); }
  std::size_t answering() const { return answering_.load(); }

  // "[[[...]]]" nested depth times.
  static std::string nested_arrays(std::size_t depth);
  // head, then unit count times, then tail, streamed in pieces as the client
  // reads: the server holds none of it.
  static void stream(httplib::Response& res, const std::string& type, std::string head, std::string unit,
                     std::size_t count, std::string tail);
  // head, then unit until length bytes, sent with that Content-Length;
  // sent counts the bytes handed to the connection.
  static void announced(httplib::Response& res, const std::string& type, std::string head, std::string unit,
                        std::size_t length, std::shared_ptr<std::atomic<std::size_t>> sent);
  // The same with the i-th unit made by unit(i) (keys that differ, numbered names).
  using Unit = std::function<std::string(std::size_t)>;
  static void stream_units(httplib::Response& res, const std::string& type, std::string head, Unit unit,
                           std::size_t count, std::string tail);

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> answering_{0};
};

}  // namespace corvane::testing
