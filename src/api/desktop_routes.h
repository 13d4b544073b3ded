#pragma once
// The routes that reach the desktop: installed fonts, opening a web or mail
// link, saving a message as an ".eml" file, following a link out of a shown
// message, and the print view of a message.

#include <string>
#include <string_view>

#include "api/deps.h"
#include "api/router.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace corvane::mail {
struct Message;
}
namespace corvane::app {
class MailBackend;
}

namespace corvane::api {

// A wished file name made usable as one file name: control characters and
// < > : " / \ | ? * become "_", at most 80 characters, trimmed. May be empty.
std::string sanitize_name(std::string_view name);

// "GET /api/fonts", "POST /api/open-url", the message save and the print
// route.
void register_desktop_routes(Router& r, Deps& d);
inline RouteGroup desktop_routes() { return register_desktop_routes; }

// "POST /api/accounts/{acc}/messages/{mid}/print": writes the print view
// and has the system open it; {"path"}.
JsonResult handle_print(Deps& d, Request& req);

// The print view's header labels.
struct PrintLabels {
  std::string from = "Von";
  std::string sent = "Gesendet";
  std::string to = "An";
  std::string cc = "Cc";
  std::string attachments = "Anlagen";
};

// "cid:" references of body replaced by data URLs of the message's image
// attachments (read through backend), or removed.
std::string embed_cid_images(const Context& ctx, app::MailBackend& backend, const mail::Message& msg,
                             const std::string& body);
// The whole print page of a message around an already prepared body.
std::string print_page(const mail::Message& msg, const std::string& body, const PrintLabels& labels);
// Writes the page into a new file of the print folder (removing print
// files older than an hour first) and gives its path.
std::string write_print_file(const std::string& page);

}  // namespace corvane::api
