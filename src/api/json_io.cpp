#include "api/json_io.h"


namespace corvane::api {
namespace {

// The parser's messages start with an internal tag in brackets.
std::string reason(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

Json read_json_body(Request& req, std::size_t limit) {
  std::string body = req.read_body(limit);
  Json j;
  try {
    // One value from the start; whatever follows it is not looked at.
    nlohmann::detail::json_sax_dom_parser<Json> sax(j, true);
    Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {}", ErrBadRequest, reason(e));
  }
  return j;
}

void write_json(Response& res, int status, const std::optional<Json>& value) {
  res.status = status;
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.streamer = nullptr;
  if (!value) {
    res.body = "{}";
    return;
  }
  try {
    res.body = json::dump(*value) + "\n";
  } catch (...) {
    res.body.clear();  // the status is out; the body is lost
  }
}

void write_error(Response& res, int status, const Error& err) {
  Json j = Json::object();
  j["error"] = err.text();
  write_json(res, status, j);
}

}  // namespace corvane::api
