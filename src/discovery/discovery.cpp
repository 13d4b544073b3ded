/*
 * Works out the server settings for the domain of a mail address. autodiscover probes a few hosts
 * over HTTPS for JMAP and CalDAV, then asks for SRV records for IMAP and SMTP, one look-up after
 * the other under one shared deadline. The look-ups are passed in as functions, and one that
 * throws an Error counts as not found, so it leads to the next candidate or a default. The
 * system's own look-ups use the resolver library and curl, and bound their waiting by the time the
 * context has left.
 */
#include "discovery/discovery.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "netutil/curl_library.h"

namespace corvane::discovery {
namespace {

using namespace std::chrono_literals;

// The probes run one by one, so a host that never answers can use up 6 of the 8 s and leave 2 s
// for everything after it.
constexpr auto kDiscoveryLimit = 8s;
constexpr auto kProbeLimit = 6s;

// The first usable record of a service: its host without the trailing dot.
std::optional<std::pair<std::string, int>> first_service(const Context& ctx, const DiscoveryLookups& l,
                                                         const std::string& service, const std::string& domain) {
  if (ctx.done()) return std::nullopt;
  std::vector<SrvRecord> records;
  try {
    records = l.srv(ctx, service, domain);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Only the first record counts, as the list comes already ordered; a target of "." is the DNS
  // way to say that the service is not offered.
  if (records.empty() || records.front().target == ".") return std::nullopt;
  std::string host = records.front().target;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, int{records.front().port});
}

// Whether the text can stand as the host of a URL without changing what the
// URL names (no port, path, query, user or blank smuggled in).
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Bytes from 0x80 up pass, so that non-ASCII domains are probed; example.org:8443 fails at its
    // colon.
    if (!(std::isalnum(c) || c == '-' || c == '.' || c >= 0x80)) return false;
  }
  return true;
}

bool answered(const Context& ctx, const DiscoveryLookups& l, const std::string& method, const std::string& host,
              const std::string& path, const std::function<bool(int)>& accept) {
  if (ctx.done() || !plain_host(host)) return false;  // such a request cannot be made
  std::string url = "https://" + host + path;
  try {
    return accept(l.http_status(ctx, method, url));
  } catch (const Error&) {
    return false;
  }
}

// Prefers the service that is TLS from the start and asks for the STARTTLS one only when the first
// is not found. Host, port and security are written together or not at all, so autodiscover can
// test the host key alone.
void mail_server(const Context& ctx, const DiscoveryLookups& l, const std::string& domain, Json& out,
                 const char* prefix, const char* tls_service, const char* starttls_service) {
  std::string p(prefix);
  auto found = first_service(ctx, l, tls_service, domain);
  const char* security = "tls";
  if (!found) {
    found = first_service(ctx, l, starttls_service, domain);
    security = "starttls";
  }
  if (!found) return;
  out[p + "Host"] = found->first;
  out[p + "Port"] = found->second;
  out[p + "Security"] = security;
}

// ---- the system's look-ups ----

std::vector<SrvRecord> resolve_srv(const Context& ctx, const std::string& service, const std::string& domain) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) throw Error("dns: resolver unavailable");
  // The resolver cannot be interrupted; keep its own waiting inside what is left.
  auto left = ctx.remaining();
  if (left) {
    // Rounds down to whole seconds but not below 1: 2.7 s left gives 2, 0.4 s gives 1.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
    state.retrans = static_cast<int>(std::max<long long>(1, secs));
    state.retry = 1;
  }
  std::string name = "_" + service + "._tcp." + domain;
  // A DNS message has at most 65535 bytes, so no answer is too long for the buffer.
  std::vector<unsigned char> answer(65536);
  int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  if (len < 0) throw errorf("dns: lookup {} failed", name);
  std::vector<SrvRecord> records = parse_srv_answer(answer.data(), len);
  if (records.empty()) throw errorf("dns: no records for {}", name);
  return order_srv(std::move(records), [](std::uint32_t n) {
    std::uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
    return n == 0 ? 0 : r % n;
  });
}

// Claims every byte as handled; a smaller count would make curl end the transfer with an error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Curl calls this during the transfer and aborts when it returns non-zero, which is how cancelling
// the context ends a running request.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(p)->done() ? 1 : 0;
}

int https_status(const Context& ctx, const std::string& method, const std::string& url) {
  const auto& curl = netutil::curl_library();
  static const bool ready = curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) throw Error("http: client unavailable");
  CURL* h = curl.easy_init();
  if (h == nullptr) throw Error("http: client unavailable");
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit);
  if (auto left = ctx.remaining())
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  curl_slist* headers = nullptr;
  if (method == "PROPFIND") headers = curl.slist_append(headers, "Depth: 0");
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // A 3xx must come back as it is, since autodiscover counts it as a sign of the service.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Curl takes 0 as no time limit at all, hence the minimum of 1 ms when no time is left.
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit.count())));
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.easy_cleanup(h);
  curl.slist_free_all(headers);
  if (rc != CURLE_OK || status == 0) throw errorf("http: {} {}: {}", method, url, curl.easy_strerror(rc));
  return static_cast<int>(status);
}

}  // namespace

std::vector<SrvRecord> parse_srv_answer(const unsigned char* msg, int len) {
  ns_msg handle;
  if (ns_initparse(msg, len, &handle) != 0) throw Error("dns: malformed answer");
  std::vector<SrvRecord> out;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) throw Error("dns: malformed answer");
    // The fixed fields take 6 bytes and the shortest name 1, so less than 7 is no SRV record.
    // Other types, such as a CNAME, may stand among the answers.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    SrvRecord r;
    r.priority = ns_get16(rd);
    r.weight = ns_get16(rd + 2);
    r.port = ns_get16(rd + 4);
    char name[NS_MAXDNAME];
    // The name may be compressed with pointers into earlier parts, so the whole message is passed
    // along.
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rd + 6, name, sizeof name) < 0) {
      throw Error("dns: malformed answer");
    }
    // dn_expand drops the final dot and gives an empty text for the root; SrvRecord wants both
    // with the dot.
    r.target = name[0] == '\0' ? "." : std::string(name) + ".";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records,
                                 const std::function<std::uint32_t(std::uint32_t)>& pick) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  auto group = records.begin();
  while (group != records.end()) {
    auto end = std::find_if(group, records.end(), [&](const SrvRecord& r) { return r.priority != group->priority; });
    std::vector<SrvRecord> left(group, end);
    // Weight 0 first, so that they have a small chance when others weigh more.
    std::stable_partition(left.begin(), left.end(), [](const SrvRecord& r) { return r.weight == 0; });
    while (!left.empty()) {
      std::uint32_t sum = 0;
      for (const auto& r : left) sum += r.weight;
      // Weights 0, 1 and 9 make a sum of 10, so pick(11) gives 0 to 10: 0 takes the first record,
      // 1 the second and 2 to 10 the third. The drawn record then leaves the list and the sum is
      // made anew.
      std::uint32_t n = pick(sum + 1);
      std::uint32_t running = 0;
      std::size_t chosen = 0;
      for (std::size_t i = 0; i < left.size(); ++i) {
        running += left[i].weight;
        if (running >= n) {
          chosen = i;
          break;
        }
      }
      out.push_back(left[chosen]);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    group = end;
  }
  return out;
}

DiscoveryLookups system_lookups() { return DiscoveryLookups{https_status, resolve_srv}; }

Json autodiscover(const Context& parent, const std::string& email, const DiscoveryLookups& l) {
  auto at = email.rfind('@');
  if (at == std::string::npos || at + 1 == email.size()) throw Error("invalid e-mail address");
  std::string domain = to_lower(std::string_view(email).substr(at + 1));
  Json out = Json::object();
  out["domain"] = domain;

  Context ctx = parent.with_timeout(kDiscoveryLimit);
  // The host that was probed is stored, even when it answered with a redirect. A 401 counts too:
  // something is there and asks for a sign-in.
  for (const auto& host : {domain, "mail." + domain, "jmap." + domain}) {
    if (answered(ctx, l, "GET", host, "/.well-known/jmap",
                 [](int s) { return s == 200 || s == 401 || (s >= 300 && s < 400); })) {
      out["jmapUrl"] = host;
      break;
    }
  }
  for (const auto& host : {domain, "cloud." + domain, "dav." + domain}) {
    if (answered(ctx, l, "PROPFIND", host, "/.well-known/caldav",
                 [](int s) { return s == 207 || s == 401 || (s >= 300 && s < 400); })) {
      out["davUrl"] = host;
      break;
    }
  }
  mail_server(ctx, l, domain, out, "imap", "imaps", "imap");
  mail_server(ctx, l, domain, out, "smtp", "submissions", "submission");
  if (!out.contains("imapHost")) {
    out["imapHost"] = "imap." + domain;
    out["imapPort"] = 993;
    out["imapSecurity"] = "tls";
  }
  if (!out.contains("smtpHost")) {
    out["smtpHost"] = "smtp." + domain;
    out["smtpPort"] = 465;
    out["smtpSecurity"] = "tls";
  }
  ctx.cancel();
  return out;
}

}  // namespace corvane::discovery
