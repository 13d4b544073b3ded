// Reading a multistatus answer of 5,000 and 10,000 responses, as a large
// calendar or folder listing gives it, beside pugixml alone on the same text.

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

#include "webdav/xml.h"

namespace {

// Generates a WebDAV multistatus text in memory and times how fast it is parsed, once through
// parse_multistatus and once through pugixml alone. Every response has its own number in the href
// and etag, a propstat with found properties and a second one reporting a missing property. Both
// benchmarks build the text before their loop, so only parsing is timed.
std::string make_multistatus(int responses) {
  std::string body = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
                     R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/">)";
  for (int i = 0; i < responses; ++i) {
    std::string n = std::to_string(i);
    body += "<d:response><d:href>/dav/calendars/alice/work/event%20" + n +
            ".ics</d:href><d:propstat><d:prop><d:getetag>\"etag-" + n +
            "\"</d:getetag><d:getcontenttype>text/calendar; charset=utf-8</d:getcontenttype>"
            "<d:getcontentlength>512</d:getcontentlength><d:resourcetype/>"
            "<d:getlastmodified>Mon, 14 Dec 2026 21:33:58 GMT</d:getlastmodified></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><cs:getctag/></d:prop>"
            "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>";
  }
  body += "</d:multistatus>";
  return body;
}

void BM_ParseMultistatus(benchmark::State& state) {
  std::string body = make_multistatus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rs = corvane::webdav::parse_multistatus(body);
    benchmark::DoNotOptimize(rs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The rate counter divides the total by the elapsed time: 100 iterations of 5,000 responses in 2
  // seconds show as 250,000 a second.
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMultistatus)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The anchor: the same text through pugixml alone, nothing read out of it.
void BM_PugixmlOnly(benchmark::State& state) {
  std::string body = make_multistatus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    // load_buffer parses a copy of its own and leaves body unchanged, so every iteration reads the
    // same text.
    auto res = doc.load_buffer(body.data(), body.size());
    benchmark::DoNotOptimize(res.status);
  }
}
// Compare this with the 5,000 run of BM_ParseMultistatus, which parses the same text.
BENCHMARK(BM_PugixmlOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
