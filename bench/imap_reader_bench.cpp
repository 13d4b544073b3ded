// Throughput of the IMAP response reader over the responses the account
// service reads most: a list page (FETCH with ENVELOPE and BODYSTRUCTURE), a
// large SEARCH result, the SORT answer that lists every UID of a
// 1,000,000-message folder, and one message body literal.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "imap/proto.h"

namespace corvane::imap {
namespace {

std::string list_page(int messages) {
  std::string out;
  for (int i = 1; i <= messages; ++i) {
    std::string header = "Importance: high\r\n\r\n";
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(1000 + i) +
           " FLAGS (\\Seen $Forwarded Work) INTERNALDATE \"07-Mar-2024 09:05:00 +0100\" RFC822.SIZE 48213 "
           "ENVELOPE (\"Thu, 07 Mar 2024 09:05:00 +0100\" \"=?utf-8?q?Quarterly_report_Gr=C3=BC=C3=9Fe?=\" "
           "((\"Alice Example\" NIL \"alice\" \"example.org\")) ((\"Alice Example\" NIL \"alice\" \"example.org\")) "
           "((\"Alice Example\" NIL \"alice\" \"example.org\")) ((\"Bob\" NIL \"bob\" \"example.com\") "
           "(NIL NIL \"carol\" \"example.net\")) NIL NIL \"<prev@example.org>\" \"<msg" +
           std::to_string(i) +
           "@example.org>\") BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" "
           "1834 42 NIL NIL NIL NIL) (\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 9120 "
           "180 NIL NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" \"b1\") NIL NIL NIL) "
           "BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] {" +
           std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  }
  return out + "A7 OK Fetch completed.\r\n";
}

std::string search(int numbers) {
  std::string out = "* SEARCH";
  for (int i = 1; i <= numbers; ++i) out += " " + std::to_string(i * 3);
  return out + "\r\nA8 OK Search completed.\r\n";
}

// UIDs 1 to n, newest first, as a date sort of a folder filled in order gives.
std::string sort_answer(int uids) {
  std::string out = "* SORT";
  for (int uid = uids; uid >= 1; --uid) out += " " + std::to_string(uid);
  return out + "\r\nA8 OK Sort completed.\r\n";
}

std::string body(size_t size) {
  std::string msg(size, 'x');
  for (size_t i = 76; i < size; i += 78) msg[i] = '\n';
  return "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] {" + std::to_string(size) + "}\r\n" + msg + ")\r\nA9 OK\r\n";
}

void read_all(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    StringSource src(input);
    Reader r(src);
    r.begin_command();
    size_t lines = 0;
    for (;;) {
      Line l = r.read_line();
      ++lines;
      if (l.tag != "*") break;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void BM_ListPage(benchmark::State& state) { read_all(state, list_page(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_ListPage)->Arg(100)->Arg(500);

void BM_Search(benchmark::State& state) { read_all(state, search(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_Search)->Arg(100'000);

// The whole SORT answer of a 1,000,000-message folder, kept as the client
// keeps it; beside the 4 bytes per UID the numbers themselves take, the heap
// the reader and its lines hold once the answer is read (the answer text not
// counted).
void BM_SortAnswer(benchmark::State& state) {
  const int uids = static_cast<int>(state.range(0));
  const std::string input = sort_answer(uids);
  int64_t kept_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StringSource src(input);
    const size_t heap_before = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
    state.ResumeTiming();
    Reader r(src);
    r.begin_command();
    Line sorted = r.read_line();
    Line done = r.read_line();
    state.PauseTiming();
    if (sorted.numbers.size() != static_cast<size_t>(uids) || done.tag != "A8") {
      state.SkipWithError("the SORT answer was not read whole");
      break;
    }
    const size_t heap_after = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
    kept_bytes = static_cast<int64_t>(heap_after) - static_cast<int64_t>(heap_before);
    benchmark::DoNotOptimize(sorted.numbers.data());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["numbers_KiB"] = static_cast<double>(uids) * sizeof(uint32_t) / 1024;
  state.counters["kept_KiB"] = static_cast<double>(kept_bytes) / 1024;
}
BENCHMARK(BM_SortAnswer)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_BodyLiteral(benchmark::State& state) { read_all(state, body(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_BodyLiteral)->Arg(10 << 20);

}  // namespace
}  // namespace corvane::imap

BENCHMARK_MAIN();
