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

// The document parser with a bound on nesting: copying or writing a value
// recurses once per level, so a deep enough body would overflow the stack.
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  using Base::Base;
  bool start_object(std::size_t n) {
    enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > kMaxJsonDepth) throw errorf("nesting deeper than {} levels", kMaxJsonDepth);
  }
  std::size_t depth_ = 0;
};

}  // namespace

Json read_json_body(Request& req, std::size_t limit) {
  std::string body = req.read_body(limit);
  Json j;
  try {
    // One value from the start; whatever follows it is not looked at.
    BoundedParser sax(j, true);
    Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const Error& e) {
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {}", ErrBadRequest, e);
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
