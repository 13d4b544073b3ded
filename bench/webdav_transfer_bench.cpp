// 1 GB WebDAV upload and download through a private Apache with mod_dav
// (tests/servers/apache_dav.sh), against curl -T and curl -o in the same
// run. Reports throughput and the growth of the peak resident set during
// each transfer of the program's own client.
//
//   build/bench/bench/webdav_transfer_bench [--benchmark_filter=...]
// CORVANE_SOURCE_DIR names the checkout (default: the current folder);
// CORVANE_BENCH_BYTES overrides the size.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "netutil/tls_options.h"
#include "resident_set.h"
#include "webdav/client.h"

// Four benchmarks share one Apache instance, which apache() starts on first use and whose
// destructor stops it at exit. The two uploads leave curl.bin and dav.bin on that server and the
// two downloads read them back, so a filter that picks only a download leaves it without its file.
// The program's own client runs inside this process, which is why its memory can be measured. curl
// runs as a child through run(), so only its throughput is reported.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvane::bench::rss_now_kb;
using corvane::bench::status_kb;

// Without the variable the size is 1 << 30, that is 1,073,741,824 bytes. The literal is 64 bits
// wide because report() multiplies the size by the iteration count.
std::int64_t bytes() {
  const char* v = std::getenv("CORVANE_BENCH_BYTES");
  return v != nullptr ? std::atoll(v) : (std::int64_t{1} << 30);
}

// Finds the program through PATH, waits for it and returns its exit code. A program that could not
// be started or was ended by a signal gives -1, so callers need only compare with 0.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Apache {
  std::string script;
  fs::path dir;
  int port = 0;
  Apache() {
    const char* src = std::getenv("CORVANE_SOURCE_DIR");
    script = std::string(src != nullptr ? src : ".") + "/tests/servers/apache_dav.sh";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (run({"bash", script, "start", dir.string()}) != 0) throw std::runtime_error("apache did not start");
    std::ifstream env(dir / "ports.env");
    std::string line;
    std::getline(env, line);
    // Drops a five-character prefix from the first line: ABCD=8080 gives 8080.
    port = std::stoi(line.substr(5));
  }
  // The server is stopped before its directory is deleted, as the script is handed that directory
  // to stop it.
  ~Apache() {
    run({"bash", script, "stop", dir.string()});
    fs::remove_all(dir);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Apache& apache() {
  static Apache a;
  return a;
}

// Bytes made on the fly: the upload's source holds nothing in memory.
struct Generated : corvane::Reader {
  // Bytes still to hand out; at 0 read() returns 0, which ends the stream.
  std::int64_t left;
  explicit Generated(std::int64_t n) : left(n) {}
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
    std::memset(buf, 'd', k);
    left -= static_cast<std::int64_t>(k);
    return k;
  }
};

// The HTTP client underneath is static and shared by both benchmarks; the WebDAV client over it is
// made anew on each call.
corvane::webdav::Client client() {
  // No overall time limit: a transfer of this size may take longer than one request may.
  static auto hc = corvane::netutil::TLSOptions{}.http_client(std::chrono::milliseconds(0));
  return corvane::webdav::Client(hc, apache().url("/files/"), {"alice", "secret", ""});
}

void report(benchmark::State& state, std::int64_t n, long rss_before, bool rss) {
  state.SetBytesProcessed(n * static_cast<std::int64_t>(state.iterations()));
  // VmHWM is the kernel's high-water mark of the resident set in kB, hence the division by 1024.
  if (rss) state.counters["rss_growth_MB"] = static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0;
}

void BM_DavUpload(benchmark::State& state) {
  auto c = client();
  std::int64_t n = bytes();
  long before = 0;
  for (auto _ : state) {
    Generated body(n);
    before = rss_now_kb();
    c.put_stream(corvane::Context(), "/files/dav.bin", "application/octet-stream", body, n, "", false);
  }
  report(state, n, before, true);
}

void BM_DavDownload(benchmark::State& state) {
  auto c = client();
  std::int64_t n = bytes();
  long before = 0;
  for (auto _ : state) {
    before = rss_now_kb();
    auto d = c.open(corvane::Context(), "/files/dav.bin");
    std::vector<char> buf(64 * 1024);
    std::int64_t total = 0;
    while (std::size_t k = d.reader->read(buf.data(), buf.size())) total += static_cast<std::int64_t>(k);
    // Counting the bytes keeps a transfer that broke off early from passing as a fast one.
    if (total != n) state.SkipWithError("short download");
  }
  report(state, n, before, true);
}

// curl -T is given a real file, so the source is written before the timed loop and removed after
// it.
void BM_CurlUpload(benchmark::State& state) {
  std::int64_t n = bytes();
  fs::path src = apache().dir / "source.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20, 'c');
    // left may end below zero; the min() trims the last write. For 1.5 MiB it writes 1 MiB, then
    // 512 KiB.
    for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()))));
    }
  }
  for (auto _ : state) {
    // With -f curl exits non-zero on an HTTP error status, which is how run() learns of a refused
    // upload.
    if (run({"curl", "-s", "-f", "-u", "alice:secret", "-T", src.string(), "-o", "/dev/null",
             apache().url("/files/curl.bin")}) != 0) {
      state.SkipWithError("curl -T failed");
    }
  }
  fs::remove(src);
  report(state, n, 0, false);
}

void BM_CurlDownload(benchmark::State& state) {
  std::int64_t n = bytes();
  for (auto _ : state) {
    if (run({"curl", "-s", "-f", "-u", "alice:secret", "-o", "/dev/null", apache().url("/files/curl.bin")}) != 0) {
      state.SkipWithError("curl -o failed");
    }
  }
  report(state, n, 0, false);
}

// Uploads first: each download reads what its upload stored.
BENCHMARK(BM_CurlUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time is used because curl and Apache work in other processes, whose CPU time this process
// is not charged for.
BENCHMARK(BM_CurlDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
