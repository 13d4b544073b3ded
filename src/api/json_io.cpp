#include "api/json_io.h"
#include "base/json_bounds.h"

namespace corvane::api {
namespace {

// The base reader's texts start with "json: "; the answer says "invalid JSON: ".
std::string_view reason(const Error& e) {
  std::string_view what = e.text();
  if (what.starts_with("json: ")) what.remove_prefix(6);
  return what;
}

}  // namespace

Json read_json_body(Request& req, std::size_t limit) {
  std::string body = req.read_body(limit);
  try {
    // One value from the start; whatever follows it is not looked at.
    return json::parse(body, {.max_depth = kMaxJsonDepth, .whole_text = false});
  } catch (const Error& e) {
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {}", ErrBadRequest, reason(e));
  }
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
    if (value->is_binary()) {
      const auto& bytes = value->get_binary();
      res.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      res.body = json::dump(*value);
      res.body.push_back('\n');
    }
  } catch (...) {
    res.body.clear();  // the status is out; the body is lost
  }
}

void write_json_text(Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.streamer = nullptr;
  res.body = std::move(text);
  res.body.push_back('\n');
}

Json json_text(std::string text) {
  // The line feed goes in now, so that the answer is one copy of this.
  text.push_back('\n');
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

void write_error(Response& res, int status, const Error& err) {
  Json j = Json::object();
  j["error"] = err.text();
  j["code"] = code_name(err.code());
  write_json(res, status, j);
}

}  // namespace corvane::api
