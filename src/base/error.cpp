/*
 * Builds errors, walks their cause chains and turns foreign exceptions and raw strings into
 * message text. A wrap stores its cause behind a shared pointer and copies only the code upwards;
 * identity and network kind stay on the link that had them, which is why is and net_kind search
 * the whole chain.
 */
#include "base/error.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "base/text.h"

namespace corvane {

namespace {
// Starts at 1 because an id of 0 means no identity. The constant initialisation lets known run
// from static initialisers in other source files.
std::atomic<unsigned long> next_identity{1};
}

// Each call draws a new identity, even for the same text, so a well-known error is made once and
// then copied or wrapped.
Error Error::known(std::string text, NetKind kind) {
  Error e(std::move(text), kind);
  e.id_ = next_identity.fetch_add(1);
  return e;
}

Error Error::known(std::string text, ErrorCode code) {
  Error e(std::move(text), code);
  e.id_ = next_identity.fetch_add(1);
  return e;
}

// The cause is copied, so the caller's object may go away; links further down are shared, not
// copied.
Error Error::wrap(std::string text, const Error& cause) {
  Error e(std::move(text), cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrap(std::string text, const Error& cause, ErrorCode code) {
  Error e = wrap(std::move(text), cause);
  e.code_ = code;
  return e;
}

// The switch has no default, so a compiler can warn when a new code lacks a name; the last return
// covers values outside the enum.
std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::internal: return "internal";
    case ErrorCode::cancelled: return "cancelled";
    case ErrorCode::deadline_exceeded: return "deadline_exceeded";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::offline: return "offline";
    case ErrorCode::unauthenticated: return "unauthenticated";
    case ErrorCode::invalid_argument: return "invalid_argument";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::permission_denied: return "permission_denied";
    case ErrorCode::conflict: return "conflict";
    case ErrorCode::insufficient_storage: return "insufficient_storage";
    case ErrorCode::too_large: return "too_large";
    case ErrorCode::certificate_refused: return "certificate_refused";
    case ErrorCode::connection_closed: return "connection_closed";
  }
  return "internal";
}

bool is(const Error& err, const Error& known) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same_identity(known)) return true;
  }
  return false;
}

// The outermost link with a kind wins over deeper ones.
NetKind net_kind(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->own_kind() != NetKind::none) return e->own_kind();
  }
  return NetKind::none;
}

Error to_error(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return *own;
  return Error(e.what());
}

// Call it only inside a catch handler: a bare throw with no active exception ends the program.
// Error is caught first because it is itself a std::exception, and the later handler would drop
// its code and chain.
Error current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {  // not valid UTF-8: one escaped byte
      // Only this byte is escaped and scanning resumes at the next, so a lone 0xff becomes \xff
      // and valid text after it survives.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits: 0x01 gives
        // \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

const Error ErrCancelled = Error::known("context canceled", ErrorCode::cancelled);
// The timeout kind also sets the code to deadline_exceeded, so both net_kind and code report the
// time-out.
const Error ErrDeadlineExceeded = Error::known("context deadline exceeded", NetKind::timeout);
const Error ErrServerTimeout = Error::known("the server did not answer in time", ErrorCode::deadline_exceeded);
const Error ErrEOF = Error::known("EOF", NetKind::unexpected_eof);

}  // namespace corvane
