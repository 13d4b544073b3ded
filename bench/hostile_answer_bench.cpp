// Peak memory of one call against a hostile server, for each way a JMAP,
// Graph or EWS server can answer beyond the client's bounds or costly
// within them (answers of 64 MB shaped to cost the most, fat pages, one
// message of 210 MB read as the message view reads it; the cards are in
// hostile_peak_bench): the resident
// size above the size before the call (sampled every millisecond while the
// call runs), reported as the counter peak_MB with the call's seconds. The
// goal is under 300 MB for any one call. The server runs in this process
// but streams its answers, holding a piece of 64 KB at a time.
//
//   cmake --preset bench && cmake --build build/bench --target hostile_answer_bench
//   build/bench/bench/hostile_answer_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "fixed_token.h"
#include "base/base64.h"
#include "base/json.h"
#include "ews/client.h"
#include "ews/xml.h"
#include "backends/jmap/mail_service.h"
#include "backends/jmap/pim_service.h"
#include "jmap/client.h"
#include "jmap/state_coalescer.h"
#include "mail/mime_parse.h"
#include "mail/records.h"
#include "msgraph/client.h"
#include "support/hostile_http.h"

namespace {

using corvane::Context;
using corvane::Error;
using corvane::Json;
using corvane::testing::HostileHttp;

// Runs client calls against scripted servers in the same process and reports how far the resident
// size rose and how long each call took. A case sets up a HostileHttp server and a client, then
// hands its call to peak_mb, which samples this function from a second thread; report turns the
// result into counters. jmap_mode, graph_mode and ews_elements hold that setup for cases that
// differ just in the answer, while the others write it out. Whatever a case builds before peak_mb
// counts as idle memory, but what the server allocates while answering counts toward the peak.
long rss_kb() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are the total and the resident size, both in pages; if the read
  // fails, resident stays 0.
  long size = 0, resident = 0;
  in >> size >> resident;
  // Pages to kB: with pages of 4096 bytes the factor is 4, so 1,000 resident pages give 4,000.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of all threads of the process together, so a scripted server's work is counted with the
// client's. It is meaningful as a difference between two readings.
double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the call, sampling the resident size meanwhile; its peak above the
// size before, in MB.
// Seconds of the last call measured.
double g_seconds = 0;

// The call runs on this thread while a second one polls the resident size. The elapsed time leaves
// through g_seconds, which the next call overwrites, so report has to follow before another
// measurement.
template <class F>
double peak_mb(F call) {
  // Hands freed heap pages back to the system first. Otherwise memory kept from an earlier case
  // would raise the idle size, and the call could reuse it without any visible growth.
  malloc_trim(0);
  const long idle = rss_kb();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  // Starting at the idle size keeps the result from going below zero when the call ends before the
  // first sample or the process shrinks.
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      long now = rss_kb();
      // Reading and then writing in two steps is enough, since the sampler is the one thread that
      // writes peak.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  try {
    call();
  } catch (const Error&) {
    // Every mode ends in an error naming its bound; the memory is the point.
  }
  // Taken before the sampler is told to stop, so its last sleep of a millisecond is not added to
  // the call's time.
  g_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  // After the join no sample can still arrive, so the peak read below is final.
  sampler.join();
  return static_cast<double>(peak - idle) / 1024.0;
}

// Takes the megabytes as an argument, so in report(state, peak_mb(...)) the measurement has
// finished, and g_seconds is set, before this body reads it.
void report(benchmark::State& state, double mb) {
  state.counters["peak_MB"] = mb;
  state.counters["seconds"] = g_seconds;
  // Cases registered with UseManualTime need a time for each iteration. This constant second fills
  // that need, so the time column says nothing; the seconds counter holds the real duration.
  state.SetIterationTime(1);
}

// ---- JMAP -----------------------------------------------------------------

const char* const kSession =
    R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}},)"
    R"("accounts":{"u1":{"name":"me","isPersonal":true,"accountCapabilities":{"urn:ietf:params:jmap:mail":{}}}},)"
    R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"u1"},"apiUrl":"/api/",)"
    R"("eventSourceUrl":"/events?types={types}&closeafter={closeafter}&ping={ping}","state":"s1"})";

// Serves the session document at the well-known path and passes any other request to api, so a
// case supplies just the answer to its method call.
void jmap_mode(benchmark::State& state, HostileHttp::Answer api) {
  HostileHttp server;
  server.answer([api](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
    } else {
      api(req, res);
    }
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  // Fetches the session outside the measurement, so that neither its memory nor its round trip
  // shows in the result.
  client->session(Context());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             auto req = client->new_request({corvane::jmap::kMail});
             // The scripted answers carry the call id c0, so the request holds this single call,
             // and the result is fetched by the id that add returned.
             auto id = req.add("Mailbox/get", Json{{"accountId", "u1"}});
             req.send(Context());
             Json args;
             req.result(id, &args);
           }));
  }
  // Closes the client while the server still runs; the server was declared first and is therefore
  // destroyed after it.
  client->close();
}

// Puts the nested arrays where the arguments object of the response would stand, so the cost lies
// in depth rather than in size.
void BM_JmapDeep(benchmark::State& state) {
  jmap_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"methodResponses":[["Mailbox/get",)" + HostileHttp::nested_arrays(100000) + R"(,"c0"]]})",
                    "application/json");
  });
}

// The argument is in MiB and a unit has 3 bytes: 250 gives 262,144,000 / 3 = 87,381,333 empty
// objects, and 30 gives 10,485,760. Few bytes for each value make the parsed form large compared
// with the text.
void jmap_braces(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  jmap_mode(state, [bytes](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)", "{},", bytes / 3,
                        R"({}]},"c0"]]})");
  });
}

// Answers within the byte and value bounds whose shape costs the most once
// read: 1,990,000 short strings, one object of 1,800,000 keys, 73,000
// mailboxes with names of 560 characters (each about 64 MB).
const char* const kJmapHead = R"({"methodResponses":[["Mailbox/get",{"list":[)";
// Closes the list opened by kJmapHead. The units below end in a comma, so a caller has to put one
// last element without a comma before this tail to keep the JSON valid.
const char* const kJmapTail = R"(]},"c0"]]})";

// 32 bytes with quotes and comma, so 1,990,000 of them make 63,680,000 bytes. The index is
// ignored: the strings are all equal.
std::string short_string(std::size_t) { return "\"" + std::string(29, 'x') + "\","; }
// Pads the index to 27 digits, which makes each key distinct and 28 characters long, so no entry
// of the object replaces another. A unit has 33 bytes, 59,400,000 for the 1,800,000 keys.
std::string key(std::size_t i) { return fmt::format("\"k{:027}\":0,", i); }
// The doubled braces are fmt's escape for single ones; the two plain pairs take the index and the
// name.
std::string long_name(std::size_t i) {
  return fmt::format(R"({{"id":"m{}","name":"{}","parentId":null,"role":null,"sortOrder":0,)"
                     R"("totalEmails":0,"unreadEmails":0,"isSubscribed":true,"myRights":{{"mayAddItems":true}}}},)",
                     i, std::string(560, 'n'));
}

// Many small values in one flat list: the cost is that of each string's own storage. The final "x"
// ends the list without a comma.
void BM_JmapStrings64MB(benchmark::State& state) {
  jmap_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(res, "application/json", kJmapHead, short_string, 1'990'000,
                              std::string("\"x\"") + kJmapTail);
  });
}

// Opens a single object inside the list and puts every key into it; the "end" key takes the place
// after the last comma and closes the object.
void BM_JmapKeys64MB(benchmark::State& state) {
  jmap_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(res, "application/json", std::string(kJmapHead) + "{", key, 1'800'000,
                              std::string("\"end\":0}") + kJmapTail);
  });
}

// Full mailbox objects, so each entry costs a small object with a nested one besides its long
// name. The empty object ends the list.
void BM_JmapLongNames64MB(benchmark::State& state) {
  jmap_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(res, "application/json", kJmapHead, long_name, 73'000, std::string("{}") + kJmapTail);
  });
}

// A message whose server ignores the bound asked on body values and sends
// 60 MB of text: read into the message record as the message view reads it.
void BM_JmapMessageText60MB(benchmark::State& state) {
  HostileHttp server;
  server.answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
      return;
    }
    // 960 pieces of 64 KiB make 62,914,560 bytes, the size that the body part declares. They form
    // a single JSON string, as no quote comes before the tail.
    HostileHttp::stream(res, "application/json",
                        R"({"methodResponses":[["Email/get",{"list":[{"id":"m","textBody":[{"partId":"1",)"
                        R"("blobId":"b1","type":"text/plain","size":62914560}],"bodyValues":{"1":{"value":")",
                        std::string(64 << 10, 'x'), 960, R"("}}}]},"c0"]]})");
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->session(Context());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             auto req = client->new_request({corvane::jmap::kMail});
             auto id = req.add("Email/get", Json{{"accountId", "u1"}, {"ids", Json::array({"m"})}});
             req.send(Context());
             Json args;
             req.result(id, &args);
             corvane::mail::Message m = corvane::jmapmail::message_of(args["list"][0]);
             // Drops the parsed answer once the record is built, so that encoding the record below
             // doesn't add to a peak that still holds the JSON tree.
             args = Json();
             state.counters["text_MB"] = static_cast<double>(m.text.size()) / (1 << 20);
             // Encoding happens inside the measured call on purpose: the peak then covers the
             // record and its JSON form side by side.
             state.counters["json_MB"] = static_cast<double>(corvane::json::encode(m).size()) / (1 << 20);
           }));
  }
  client->close();
}

// One calendar event of 200,000 recurrenceOverrides (16 MB), opened as the
// event view opens it.
void BM_JmapEventOverrides200000(benchmark::State& state) {
  // A session of its own, because kSession offers mail alone and this case needs an account with
  // the calendars capability.
  const char* const session =
      R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:calendars":{}},)"
      R"("accounts":{"u1":{"name":"me","isPersonal":true,)"
      R"("accountCapabilities":{"urn:ietf:params:jmap:calendars":{}}}},)"
      R"("primaryAccounts":{"urn:ietf:params:jmap:calendars":"u1"},"apiUrl":"/api/","state":"s1"})";
  std::string overrides;
  // Each index becomes its own quarter of an hour: 96 to a day, 28 days to a month, 336 days to a
  // year. Index 100 gives day 1, quarter 4, so 2025-01-02T01:00:00; the last, 199,999, gives
  // 2031-03-12T07:45:00. Stopping at day 28 keeps the date valid in every month, and distinct keys
  // keep the overrides from replacing one another.
  for (int i = 0; i < 200'000; ++i) {
    overrides +=
        fmt::format(R"({}"{}-{:02}-{:02}T{:02}:{:02}:00":{{"title":"moved {}","duration":"PT2H"}})", i ? "," : "",
                    2025 + i / 96 / 336, 1 + i / 96 / 28 % 12, 1 + i / 96 % 28, i % 96 / 4, i % 4 * 15, i);
  }
  std::string answer =
      R"({"methodResponses":[["CalendarEvent/get",{"accountId":"u1","state":"1","list":[{"id":"e1","uid":"u",)"
      R"("@type":"Event","title":"Daily","start":"2025-01-01T09:00:00","duration":"PT1H",)"
      R"("recurrenceRule":{"frequency":"daily"},"recurrenceOverrides":{)";
  answer += overrides;
  answer += R"(}}],"notFound":[]},"c0"]]})";
  state.counters["answer_MB"] = static_cast<double>(answer.size()) / (1 << 20);
  HostileHttp server;
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    // The response gets its own copy of the answer while the call runs, so the peak includes that
    // copy as well as the client's memory.
    res.set_content(req.path == "/.well-known/jmap" ? std::string(session) : answer, "application/json");
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->session(Context());
  corvane::jmapmail::PimService pim(client);
  for (auto _ : state) {
    report(state, peak_mb([&] {
             const Json event = pim.event(Context(), "e1");
             // Set after the event was read in full; a call that ends in an error leaves this
             // counter out of the row.
             state.counters["overrides"] = static_cast<double>(event["recurrenceOverrides"].size());
           }));
  }
  client->close();
}

// One calendar event beyond the bounds, opened as the event view opens it:
// range(0) thousand recurrenceOverrides (1,000: 64 MB, within the byte
// bound and refused once read past what it may hold; 4,000: 250 MB, refused
// for its bytes), sent whole with its length (range(1) 1) or streamed.
void BM_JmapEventOverBound(benchmark::State& state) {
  // The argument counts thousands: 1000 stands for 1,000,000 overrides and 4000 for 4,000,000.
  const auto count = static_cast<std::size_t>(state.range(0)) * 1000;
  const bool whole = state.range(1) != 0;
  const char* const session =
      R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:calendars":{}},)"
      R"("accounts":{"u1":{"name":"me","isPersonal":true,)"
      R"("accountCapabilities":{"urn:ietf:params:jmap:calendars":{}}}},)"
      R"("primaryAccounts":{"urn:ietf:params:jmap:calendars":"u1"},"apiUrl":"/api/","state":"s1"})";
  const std::string head =
      R"({"methodResponses":[["CalendarEvent/get",{"accountId":"u1","state":"1","list":[{"id":"e1","uid":"u",)"
      R"("@type":"Event","title":"Daily","start":"2025-01-01T09:00:00","duration":"PT1H",)"
      R"("recurrenceRule":{"frequency":"daily"},"recurrenceOverrides":{)";
  // The empty "end" override follows the comma of the last unit, so the same tail fits the whole
  // and the streamed answer.
  const std::string tail = R"("end":{}}}],"notFound":[]},"c0"]]})";
  // The date scheme of the case above, with a comma after each entry instead of before it. At
  // 4,000,000 entries the year reaches 2149, so it still has four digits and the keys stay
  // distinct.
  auto unit = [](std::size_t i) {
    return fmt::format(R"("{:04}-{:02}-{:02}T{:02}:{:02}:00":{{"title":"moved {}","duration":"PT2H"}},)",
                       2025 + i / 96 / 336, 1 + i / 96 / 28 % 12, 1 + i / 96 % 28, i % 96 / 4, i % 4 * 15, i);
  };
  std::string answer;
  // Built before the measurement, the whole answer belongs to the idle size. When streaming, the
  // string stays empty and the units are made as they are sent.
  if (whole) {
    answer = head;
    for (std::size_t i = 0; i < count; ++i) answer += unit(i);
    answer += tail;
  }
  HostileHttp server;
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(session, "application/json");
    } else if (whole) {
      // Served from the one copy without copying it again.
      res.set_content_provider(answer.size(), "application/json",
                               [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Sends at most 64 KiB for each request of the library, which
                                 // comes back with a higher offset until the announced length is
                                 // reached. This bounds the piece handed over at a time, as
                                 // streaming does.
                                 return sink.write(answer.data() + offset, std::min<std::size_t>(length, 64u << 10));
                               });
    } else {
      HostileHttp::stream_units(res, "application/json", head, unit, count, tail);
    }
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->session(Context());
  corvane::jmapmail::PimService pim(client);
  for (auto _ : state) {
    report(state, peak_mb([&] {
             try {
               pim.event(Context(), "e1");
             } catch (const Error& e) {
               // The label shows which bound refused the event. The error is then thrown on, so
               // that peak_mb ends this call like any other that fails.
               state.SetLabel(e.text().substr(0, 90));
               throw;
             }
           }));
  }
  client->close();
}

// Measures one connection with watch_once, then counts what watch() delivers for the same flood.
// No session is fetched beforehand, so the session request falls within the first measurement.
void BM_JmapPushFlood(benchmark::State& state) {
  constexpr int kEvents = 2'000'000;
  HostileHttp server;
  server.answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
      return;
    }
    // One counter for each connection, shared with the provider, which is called again for every
    // piece. A client that reconnects therefore gets the full flood from the start.
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
      if (*n >= kEvents) {
        sink.done();
        return true;
      }
      std::string piece;
      // Up to 1,000 events go into a piece, so the flood takes 2,000 calls of the provider. Each
      // event carries a new state for the same account and type, so that none is a plain repeat.
      for (int i = 0; i < 1000 && *n < kEvents; ++i, ++*n) {
        piece += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"" +
                 std::to_string(*n) + "\"}}}\n\n";
      }
      return sink.write(piece.data(), piece.size());
    });
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  std::atomic<long> deliveries{0};
  for (auto _ : state) {
    report(state, peak_mb([&] {
             // The outcome comes back as a value instead of being thrown, and is dropped because
             // the memory is what counts here. The callback runs on the watching side and merely
             // counts.
             Error e = client->watch_once(Context(), {}, [&](const auto&) { ++deliveries; });
             (void)e;
           }));
  }
  // watch_once relays every announcement; watch() merges them: its count.
  deliveries = 0;
  // A child context, so the callback below can cancel this watch alone.
  Context ctx = Context().child();
  auto start = std::chrono::steady_clock::now();
  // watch() returns after the callback has cancelled the context, so the join that follows waits
  // for the first merged change of u1.
  std::thread t([&] {
    client->watch(ctx, {}, [&](const corvane::jmap::StateCoalescer::Changes& ch) {
      ++deliveries;
      // A flood is cut after a bound: its first merged change ends the watch.
      if (ch.count("u1") != 0) ctx.cancel();
    });
  });
  t.join();
  // To be read against the 2,000,000 events sent: the smaller the number, the more announcements
  // were merged into one delivery.
  state.counters["merged_deliveries"] = static_cast<double>(deliveries.load());
  state.counters["stream_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->close();
}

// The same flood for a minute of watch(): the server sends bursts of
// 2,000,000 announcements and closes, as often as the client comes back.
// cpu_s is this process's CPU in that minute, the flooding server's
// included; connections, how often the client came.
void BM_JmapPushFloodMinute(benchmark::State& state) {
  constexpr int kEvents = 2'000'000;
  auto connections = std::make_shared<std::atomic<int>>(0);
  HostileHttp server;
  server.answer([connections](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
      return;
    }
    // Counts each request for anything but the session, so the number shows how quickly the client
    // reconnects after a burst has ended.
    ++*connections;
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
      if (*n >= kEvents) {
        sink.done();
        return true;
      }
      std::string piece;
      for (int i = 0; i < 1000 && *n < kEvents; ++i, ++*n) {
        piece += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"" +
                 std::to_string(*n) + "\"}}}\n\n";
      }
      return sink.write(piece.data(), piece.size());
    });
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  // Done before the CPU reading, so that connecting and reading the session stay out of the
  // minute.
  client->session(Context());
  std::atomic<long> deliveries{0};
  double cpu_s = 0;
  for (auto _ : state) {
    Context ctx = Context().child();
    const double cpu_before = process_cpu_s();
    // Watches on a second thread, because watch() goes on until the context is cancelled and this
    // thread has to time the minute.
    std::thread t([&] { client->watch(ctx, {}, [&](const auto&) { ++deliveries; }); });
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ctx.cancel();
    t.join();
    // Read after the join, so the work of winding down the watch is included.
    cpu_s = process_cpu_s() - cpu_before;
  }
  state.counters["cpu_s"] = cpu_s;
  state.counters["connections"] = connections->load();
  state.counters["merged_deliveries"] = static_cast<double>(deliveries.load());
  client->close();
}

// ---- Graph ----------------------------------------------------------------

void graph_mode(benchmark::State& state, HostileHttp::Answer answer) {
  HostileHttp server;
  server.answer(std::move(answer));
  // There is no session to fetch first, so the first request already falls within the measurement.
  // The token source returns a constant and adds no traffic.
  corvane::msgraph::Client client(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                  server.url() + "/v1.0", std::make_shared<corvane::bench::FixedToken>(),
                                  corvane::Logger());
  // Asks for a whole collection, which makes the client follow the next links that some of the
  // answers carry.
  for (auto _ : state) report(state, peak_mb([&] { client.get_all(Context(), "/me/mailFolders"); }));
}

// The first request has no page parameter and counts as page 0; later ones bring the number that
// next_link wrote.
int page_of(const httplib::Request& req) { return req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0; }

// Builds the link from the request's own Host header, so it leads back to this server whatever
// port it has. Page 0 links to page=1, that one to page=2, without end: the chain stops when the
// client does. The caller writes the comma before it.
std::string next_link(const httplib::Request& req) {
  return R"("@odata.nextLink":"http://)" + req.get_header_value("Host") +
         "/v1.0/me/mailFolders?page=" + std::to_string(page_of(req) + 1) + "\"";
}

// The arrays stand as the value of the collection, where a list of folders would be.
void BM_GraphDeep(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"value":)" + HostileHttp::nested_arrays(100000) + "}", "application/json");
  });
}

// The same count of empty objects as in jmap_braces, here as the items of one page without a next
// link.
void graph_braces(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  graph_mode(state, [bytes](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream(res, "application/json", R"({"value":[)", "{},", bytes / 3, "{}]}");
  });
}

// A page adds no item, so a bound on the number of items alone would never end this chain.
void BM_GraphEndlessEmptyPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"value":[],)" + next_link(req) + "}", "application/json");
  });
}

// Ordinary folders, 1,000 to a page. Each page repeats the same ids, so the total grows by pages
// although no new folder appears.
void BM_GraphFolderPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    std::string body = R"({"value":[)";
    for (int i = 0; i < 1000; ++i) {
      body +=
          (i ? "," : "") + std::string(R"({"id":"AAMkADk)") + std::to_string(i) +
          R"(","displayName":"Folder","parentFolderId":"AAMkADkp","childFolderCount":0,"unreadItemCount":0,"totalItemCount":0})";
    }
    res.set_content(body + "]," + next_link(req) + "}", "application/json");
  });
}

void BM_GraphLargeFolderPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    std::string zeros(100000, '0');
    // Every odd position becomes a comma, which makes "0,0,...,0,"; dropping the last comma leaves
    // 50,000 numbers in 99,999 bytes.
    for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = ',';
    zeros.pop_back();
    std::string body = R"({"value":[)";
    // Ten such arrays put 500,000 numbers into a page of about 1 MB, so the values cost far more
    // than the text.
    for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"x":[)") + zeros + "]}";
    res.set_content(body + "]," + next_link(req) + "}", "application/json");
  });
}

void BM_GraphStrings64MB(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(res, "application/json", R"({"value":[)", short_string, 1'990'000, R"("x"]})");
  });
}

// One folder object holding all the keys; its "id" comes last, after the final comma.
void BM_GraphKeys64MB(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(res, "application/json", R"({"value":[{)", key, 1'800'000, R"("id":"f"}]})");
  });
}

// Has a unit of its own because Graph names the fields of a folder differently from JMAP; the
// count and the name length are those of the JMAP case.
void BM_GraphLongNames64MB(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream_units(
        res, "application/json", R"({"value":[)",
        [](std::size_t i) {
          return fmt::format(R"({{"id":"AAMkADk{}","displayName":"{}","parentFolderId":"AAMkADkp",)"
                             R"("childFolderCount":0,"unreadItemCount":0,"totalItemCount":0}},)",
                             i, std::string(560, 'n'));
        },
        73'000, R"({"id":"last"}]})");
  });
}

// Pages of one folder of 60 MB each, each linking on.
void BM_GraphFatFolderPages(benchmark::State& state) {
  // A single displayName of 61,440 pieces of 1 KiB, 62,914,560 bytes. The link comes after it, so
  // the client has to read the whole page before it can go on.
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    HostileHttp::stream(res, "application/json", R"({"value":[{"id":"f","displayName":")", std::string(1024, 'x'),
                        60 * 1024, R"("}],)" + next_link(req) + "}");
  });
}

// Sends no body at all; the seconds counter is the one to read, since it shows whether the call
// sat out the wait it was told.
void BM_GraphRetryAfterYear(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "31536000");
  });
}

// ---- EWS ------------------------------------------------------------------

void ews_elements(benchmark::State& state, std::size_t bytes, std::size_t limit) {
  HostileHttp server;
  server.answer([bytes](const httplib::Request&, httplib::Response& res) {
    // A unit has 6 bytes: 290 MiB give 50,681,173 empty elements and 20 MiB give 3,495,253. As
    // with the braces, the count of nodes is the burden.
    HostileHttp::stream(
        res, "text/xml",
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)",
        "<t:x/>", bytes / 6, "</s:Body></s:Envelope>");
  });
  corvane::ews::Client client(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                              server.url() + "/EWS/Exchange.asmx", "a@example.com",
                              std::make_shared<corvane::bench::FixedToken>(), corvane::Logger());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             corvane::ews::Xml op;
             // The server answers any request alike, so the smallest operation will do; limit is
             // what changes between the two callers.
             op.open("m:GetFolder").close();
             client.call(Context(), op, limit);
           }));
  }
}

void BM_EwsElements(benchmark::State& state) {
  ews_elements(state, static_cast<std::size_t>(state.range(0)) << 20, corvane::ews::Client::kAnswerLimit);
}

// The same flood under the limit that the read of a whole message uses, to show what small
// elements cost where a large answer is allowed.
void BM_EwsElementsWhereMimeMayCome(benchmark::State& state) {
  ews_elements(state, static_cast<std::size_t>(state.range(0)) << 20, corvane::ews::Client::kMimeAnswerLimit);
}

// One message of 210 MB (280 MB of base64) asked for with its source.
void BM_EwsMessage210MB(benchmark::State& state) {
  const std::string line = std::string(126, 'x') + "\r\n";  // 128 bytes: whole base64 units
  std::string block;
  // 192 lines of 128 bytes make 24,576 bytes, which 3 divides; a single line would not do. The
  // encoded block is thus 32,768 characters without padding and can be repeated in the middle of
  // the content.
  for (int i = 0; i < 3 * 64; ++i) block += line;
  const std::string unit = corvane::base64_encode(block);
  // The space at the end brings the header to 45 bytes, a multiple of 3, so it encodes to 60
  // characters without padding. Padding here would end the base64 before the first block.
  const std::string head = corvane::base64_encode("Subject: large\r\nContent-Type: text/plain\r\n\r\n ");
  HostileHttp server;
  server.answer([&](const httplib::Request&, httplib::Response& res) {
    // 210 MiB / 24,576 gives 8,960 blocks, which are 293,601,280 characters or 280 MiB on the
    // wire. The encoded header is joined to the opening markup, so header and blocks form one
    // content element.
    HostileHttp::stream(
        res, "text/xml",
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
        R"(<m:GetItemResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
        R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages>)"
        R"(<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Items>)"
        R"(<t:Message><t:ItemId Id="i1" ChangeKey="c1"/><t:MimeContent CharacterSet="UTF-8">)" +
            head,
        unit, (210u << 20) / block.size(),
        "</t:MimeContent></t:Message></m:Items></m:GetItemResponseMessage></m:ResponseMessages>"
        "</m:GetItemResponse></s:Body></s:Envelope>");
  });
  corvane::ews::Client client(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                              server.url() + "/EWS/Exchange.asmx", "a@example.com",
                              std::make_shared<corvane::bench::FixedToken>(), corvane::Logger());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             corvane::ews::Xml op;
             op.open("m:GetItem").close();
             auto msgs = client.call(Context(), op, corvane::ews::Client::kMimeAnswerLimit);
             // Indexing below needs a first item. Without one the error ends in peak_mb, and the
             // row then lacks text_MB and json_MB.
             if (msgs.empty() || msgs.front().items.empty()) throw Error("no message");
             // Moves the source out instead of copying it, as a second copy would add some 210 MB
             // to the peak; the clear below then frees the rest of the answer before parsing
             // starts.
             std::string source = std::move(msgs.front().items.front().mime);
             msgs.clear();
             corvane::mail::Message m = corvane::mail::parse(source);
             state.counters["text_MB"] = static_cast<double>(m.text.size()) / (1 << 20);
             // Encoded while source and record are both alive, so the peak includes all three.
             state.counters["json_MB"] = static_cast<double>(corvane::json::encode(m).size()) / (1 << 20);
           }));
  }
}

void BM_JmapBraces(benchmark::State& state) { jmap_braces(state); }
void BM_GraphBraces(benchmark::State& state) { graph_braces(state); }

}  // namespace

// One iteration is enough, since peak_MB comes from a single call and report overwrites the
// counters each time. UseManualTime goes with the time that report sets; a case that doesn't call
// report can't use it.
BENCHMARK(BM_JmapDeep)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapBraces)->Arg(250)->Arg(30)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapStrings64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapKeys64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapLongNames64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapPushFlood)->Iterations(1)->UseManualTime();
// Timed by the wall clock because this case sets no manual time, so the row shows about 60 seconds
// plus the winding down.
BENCHMARK(BM_JmapPushFloodMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_JmapMessageText60MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapEventOverrides200000)->Iterations(1)->UseManualTime();
// The pairs are thousands of overrides, then 1 for an answer sent whole or 0 for a streamed one.
BENCHMARK(BM_JmapEventOverBound)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_GraphDeep)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphBraces)->Arg(250)->Arg(30)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphEndlessEmptyPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphFolderPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphLargeFolderPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphStrings64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphKeys64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphLongNames64MB)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphFatFolderPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphRetryAfterYear)->Iterations(1)->UseManualTime();
// Sizes in MiB, one run for each, both under kAnswerLimit.
BENCHMARK(BM_EwsElements)->Arg(290)->Arg(20)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EwsElementsWhereMimeMayCome)->Arg(290)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EwsMessage210MB)->Iterations(1)->UseManualTime();
BENCHMARK_MAIN();
