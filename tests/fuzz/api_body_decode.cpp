/*
 * Sends one byte string as a POST body through the decoder of six record types in turn, each with
 * a request of its own. A refusal must be a bad-request error with the invalid-JSON prefix; an
 * accepted record is encoded, decoded and encoded again, and both texts must match. A broken rule
 * prints one line to stderr and aborts the process.
 */
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_io.h"
#include "config/account.h"
#include "config/store.h"
#include "fuzz/api_body_fuzz.h"
#include "mail/records.h"

namespace corvane::api::fuzz {
namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "api body fuzz: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The source captures a view, not a copy, so the bytes must outlive the request.
Request request(std::string_view body) {
  Request req;
  req.method = "POST";
  req.set_target("/api/fuzz");
  // Handed over in small pieces, as a socket would.
  req.body_source = [body](const Request::BodySink& sink) {
    // A 16-byte body goes out as 7, 7 and 2, since substr clamps the last piece; an empty body
    // never calls the sink.
    for (std::size_t off = 0; off < body.size(); off += 7) {
      if (!sink(body.substr(off, 7))) return true;
    }
    return true;
  };
  return req;
}

template <class T>
void check(const char* name, std::string_view body) {
  Request req = request(body);
  T first{};
  try {
    decode(req, first);
  } catch (const Error& e) {
    if (!is(e, ErrBadRequest)) fail(name, "not a bad request: " + e.text());
    if (e.text().rfind("bad request: invalid JSON: ", 0) != 0) fail(name, "unexpected text: " + e.text());
    return;
  } catch (const std::exception& e) {
    fail(name, std::string("escaped exception: ") + e.what());
  } catch (...) {
    fail(name, "escaped unknown exception");
  }
  // What was accepted must survive being written and read again unchanged.
  std::string once, twice;
  T second{};
  try {
    once = json::encode(first);
    second = json::decode<T>(once);
    twice = json::encode(second);
  } catch (const std::exception& e) {
    fail(name, std::string("round trip threw: ") + e.what());
  }
  // Compared with each other, not with the input, whose spacing may differ.
  if (once != twice) fail(name, "round trip changed the record: " + once + " became " + twice);
  // A field the encoder leaves out is missing from both texts alike; == can still notice it.
  if constexpr (std::equality_comparable<T>) {
    if (!(first == second)) fail(name, "round trip changed the record: " + once);
  }
}

}  // namespace

void decode_body(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  check<config::Account>("account", body);
  check<mail::Draft>("draft", body);
  check<mail::Query>("query", body);
  check<std::vector<mail::Identity>>("identities", body);
  check<mail::FlagChange>("flags", body);
  check<config::Prefs>("prefs", body);
}

}  // namespace corvane::api::fuzz
