// The mail routes: folders, message lists and messages, message sets,
// uploads, sending (with the outbox as fallback), drafts, identities, quota.

#include <set>

#include "api/account_operations.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/route_support.h"
#include "api/router.h"
#include "api/upload_body.h"
#include "app/bus.h"
#include "app/events.h"
#include "base/text.h"
#include "base/reader.h"
#include "mail/address_format.h"
#include "mail/media_type.h"

namespace corvane::api {
namespace {

// The most ids one request may name: 10000 pass, 10001 are refused.
constexpr std::size_t kMaxIds = 10000;

}  // namespace

// Request bodies (named, so that their JSON forms link like any record's).
namespace mail_body {
// One body for the flags, categories, move and delete routes. Each uses the ids and its own few
// fields and ignores the others, so a field left out keeps its default here without an error from
// decoding being needed to tell the routes apart.
struct IdsRequest {
  std::vector<std::string> ids;
  mail::FlagChange flags;
  std::string folder_id;
  bool copy = false;
  bool permanent = false;
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
CORVANE_JSON_DECLARE(IdsRequest);
// The strings are the names in the JSON, so folder_id travels as "folderId". A member can be
// renamed freely, but changing a string changes what clients must send.
CORVANE_JSON_RECORD(IdsRequest, json::field("ids", &IdsRequest::ids), json::field("flags", &IdsRequest::flags),
                    json::field("folderId", &IdsRequest::folder_id), json::field("copy", &IdsRequest::copy),
                    json::field("permanent", &IdsRequest::permanent), json::field("add", &IdsRequest::add),
                    json::field("remove", &IdsRequest::remove))
struct FolderCreate {
  std::string name;
  std::string parent_id;
};
CORVANE_JSON_DECLARE(FolderCreate);
CORVANE_JSON_RECORD(FolderCreate, json::field("name", &FolderCreate::name),
                    json::field("parentId", &FolderCreate::parent_id))
struct FolderChange {
  // Empty means that the name is not to change.
  std::string name;
  // Optional, so that a parentId left out differs from an empty one: a present one, even empty,
  // leads to the rename_folder call.
  std::optional<std::string> parent_id;
  // Left out, the subscription stays as it is; false is a change of its own.
  std::optional<bool> subscribed;
};
CORVANE_JSON_DECLARE(FolderChange);
CORVANE_JSON_RECORD(FolderChange, json::field("name", &FolderChange::name),
                    json::field("parentId", &FolderChange::parent_id),
                    json::field("subscribed", &FolderChange::subscribed))
}  // namespace mail_body
using mail_body::IdsRequest;
using mail_body::FolderCreate;
using mail_body::FolderChange;
namespace {

Error bad(std::string_view detail) { return wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, detail); }

// Decodes and checks the list before a route calls the backend, so a refused request changes no
// message. Duplicate ids are neither dropped nor merged: they count towards the limit and are
// passed on.
IdsRequest read_ids(Request& req) {
  IdsRequest body;
  decode(req, body);
  if (body.ids.empty()) throw bad("no messages selected");
  if (body.ids.size() > kMaxIds) throw bad("too many messages");
  return body;
}

// Takes the account from the path, so it fits only routes with {acc} in their pattern. Routes call
// it after the backend call: when that throws, no change is announced.
void publish_mail(Deps& d, const Request& req) {
  d.manager.bus().publish(app::events::kMailChanged, req.path_value("acc"));
}

// Some servers keep an identity without an address: it sends as the
// account's own address.
void fill_sender(const app::Account& acc, mail::Draft& draft) {
  if (trim(draft.from.email).empty()) draft.from.email = acc.config.email;
}

// Throws at the first address that does not pass and changes nothing in the draft. The sender
// needs just some text with an '@', so fill_sender has to run first for an identity without an
// address.
void validate_draft(const mail::Draft& draft) {
  std::string from = trim(draft.from.email);
  if (from.empty() || from.find('@') == std::string::npos) throw bad("sender address missing");
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const auto& a : *list) {
      // The check looks at the trimmed text, so blanks around an address are accepted, while two
      // addresses typed into one entry with a comma between them are refused.
      std::string e = trim(a.email);
      // Text that is no address (a draft's entry still being typed) would go
      // as an empty group, leaving the recipient out without a word.
      if (!mail::is_address(e) || e.find_first_of(std::string_view(" \r\n<>,;")) != std::string::npos) {
        throw wrapf(ErrBadRequest, "{}: invalid recipient address {}", ErrBadRequest, quote(a.email));
      }
    }
  }
}

// A draft keeps what was typed, also an address that is not one yet; only
// line breaks go, so that no text reaches a header line of its own.
void keep_typed_addresses(mail::Draft& draft) {
  for (auto* list : {&draft.to, &draft.cc, &draft.bcc, &draft.reply_to}) {
    for (auto& a : *list) {
      a.name = mail::sanitize_header(a.name);
      a.email = mail::sanitize_header(a.email);
    }
  }
  draft.from.name = mail::sanitize_header(draft.from.name);
  draft.from.email = mail::sanitize_header(draft.from.email);
}

// Turns each attachment's source from an account id of this program into the account id its server
// knows. Empty stands for the sender's own account and also for a source that could not be
// resolved. Run it once per draft: a second pass would look the server's ids up as if they were
// ours.
void resolve_sources(Deps& d, const app::Account& sender, mail::Draft& draft) {
  for (auto& att : draft.attachments) {
    if (att.source_account.empty() || att.source_account == sender.config.id) {
      att.source_account.clear();
      continue;
    }
    std::string resolved;
    try {
      auto source = d.manager.get(att.source_account);
      app::ServerMail* from = source->server_mail();
      // Both sides must have server mail, as a server's account id is of use only to a sender that
      // works with such ids; otherwise the source ends up empty.
      if (from != nullptr && sender.server_mail() != nullptr) resolved = from->server_account_id();
    } catch (const Error&) {
      // not connected: the backend gets no source and fails on its own terms
    }
    att.source_account = resolved;
  }
}

using MailRoute = std::function<JsonResult(Request&, const app::Account&, app::MailBackend&)>;

}  // namespace

std::shared_ptr<const app::Account> mail_account(Deps& d, const Request& req) {
  return mail_account(d, req.path_value("acc"));
}

// The routes keep a reference to d, so it must outlive the router's use of them. Most go through
// add, which looks up the account and hands the route its mail backend; those registered with
// r.json directly pass on just the ids from the path.
void register_mail_routes(Router& r, Deps& d) {
  auto with_mail = [&d](MailRoute route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      // This shared pointer keeps the account alive until the route returns, even if the manager
      // lets go of it meanwhile. The references given to the route are good for that long, so a
      // route must not store them.
      auto acc = mail_account(d, req);
      return route(req, *acc, *acc->mail);
    };
  };
  auto add = [&](std::string_view pattern, MailRoute route) { r.json(pattern, with_mail(std::move(route))); };

  r.json("GET /api/accounts/{acc}/folders",
         [&d](Request& req) -> JsonResult { return mail_folders(d, req.context(), req.path_value("acc")); });
  add("POST /api/accounts/{acc}/folders", [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
    FolderCreate body;
    decode(req, body);
    std::string name = trim(body.name);
    // Checked after trimming, so a name of blanks is refused like an empty one.
    if (name.empty()) throw bad("folder name is empty");
    std::string id = m.create_folder(req.context(), name, body.parent_id);
    publish_mail(d, req);
    return id_answer(id);
  });
  add("PATCH /api/accounts/{acc}/folders/{fid}",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        FolderChange body;
        decode(req, body);
        const std::string& fid = req.path_value("fid");
        // Two separate backend calls, each made only when asked for: {"subscribed":false} leaves
        // name and place alone, and {"parentId":"x"} calls rename_folder with an empty name. The
        // subscription comes first, so it is already set if the rename throws.
        if (body.subscribed) m.set_folder_subscribed(req.context(), fid, *body.subscribed);
        if (!body.name.empty() || body.parent_id) m.rename_folder(req.context(), fid, trim(body.name), body.parent_id);
        publish_mail(d, req);
        return std::nullopt;
      });
  add("DELETE /api/accounts/{acc}/folders/{fid}",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        m.delete_folder(req.context(), req.path_value("fid"));
        publish_mail(d, req);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/folders/{fid}/empty",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        m.empty_folder(req.context(), req.path_value("fid"));
        publish_mail(d, req);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/messages/query",
      [&d](Request& req, const app::Account&, app::MailBackend&) -> JsonResult {
        mail::Query q;
        decode(req, q);
        return json_text(mail_list(d, req.context(), req.path_value("acc"), q));
      });
  r.json("GET /api/accounts/{acc}/messages/{mid}", [&d](Request& req) -> JsonResult {
    return mail_message(d, req.context(), req.path_value("acc"), req.path_value("mid"));
  });
  add("POST /api/accounts/{acc}/messages/flags",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        IdsRequest body = read_ids(req);
        m.set_flags(req.context(), body.ids, body.flags);
        publish_mail(d, req);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/messages/categories",
      [](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        IdsRequest body = read_ids(req);
        m.set_categories(req.context(), body.ids, body.add, body.remove);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/messages/move",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        IdsRequest body = read_ids(req);
        // An empty folderId passes read_ids, since the other routes share that body; here a target
        // is needed for copy and move alike.
        if (body.folder_id.empty()) throw bad("target folder missing");
        if (body.copy) {
          m.copy(req.context(), body.ids, body.folder_id);
        } else {
          m.move(req.context(), body.ids, body.folder_id);
        }
        publish_mail(d, req);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/messages/delete",
      [&d](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
        IdsRequest body = read_ids(req);
        // The folder is handed on as it came, also when empty, unlike in the move route.
        m.delete_messages(req.context(), body.ids, body.permanent, body.folder_id);
        publish_mail(d, req);
        return std::nullopt;
      });
  add("POST /api/accounts/{acc}/upload", [](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
    std::string name = req.query_value("name");
    std::string type = req.query_value("type");
    // A type given in the query wins; the file name decides only when there is none.
    if (type.empty()) type = mail::type_for_file_name(name);
    UploadBody body(req);
    // The backend gets the data as a Reader, so this route builds no string of the whole upload.
    return body.send([&](Reader& data) { return json::to_json(m.upload(req.context(), name, type, data)); });
  });
  add("POST /api/accounts/{acc}/send", [&d](Request& req, const app::Account& acc, app::MailBackend& m) -> JsonResult {
    mail::Draft draft;
    decode(req, draft);
    // The order matters: the sender is filled in before validate_draft, which refuses an empty
    // one, and the sources are resolved before the send, so that a draft put in the outbox carries
    // them resolved too.
    fill_sender(acc, draft);
    validate_draft(draft);
    // validate_draft looks at the entries there are, so a draft with three empty lists gets past
    // it and is stopped here.
    if (draft.recipients().empty()) throw bad("at least one recipient is required");
    resolve_sources(d, acc, draft);
    try {
      m.send(req.context(), draft);
    } catch (const Error& err) {
      // Only being offline leads to the outbox. Any other failure goes back to the client, since
      // queueing would hide it behind an answer that looks like success.
      if (!is(err, app::ErrOffline)) throw;
      std::string id;
      try {
        id = d.manager.queue_message(req.path_value("acc"), draft);
      } catch (const Error& outbox_err) {
        // Wraps the send's error and not the outbox's, with the text of both in the message.
        throw wrapf(err, "{}; outbox: {}", err, outbox_err);
      }
      // A queued message has not left yet, so this returns before the two events below. The client
      // tells the cases apart by the body: a message that was sent is answered without one.
      Json j = Json::object();
      j["queued"] = true;
      j["outboxId"] = id;
      return j;
    }
    publish_mail(d, req);
    Json data = Json::object();
    data["subject"] = draft.subject;
    d.manager.bus().publish(app::events::kMailSent, req.path_value("acc"), std::move(data));
    return std::nullopt;
  });

  register_outbox_routes(r, d);

  add("POST /api/accounts/{acc}/drafts",
      [&d](Request& req, const app::Account& acc, app::MailBackend& m) -> JsonResult {
        mail::Draft draft;
        decode(req, draft);
        fill_sender(acc, draft);
        // No validate_draft here: a half-typed recipient must not keep a draft from being saved,
        // so the addresses are only cleaned of what could break a header.
        keep_typed_addresses(draft);
        resolve_sources(d, acc, draft);
        std::string id = m.save_draft(req.context(), draft);
        publish_mail(d, req);
        return id_answer(id);
      });
  add("GET /api/accounts/{acc}/identities",
      [](Request& req, const app::Account& acc, app::MailBackend& m) -> JsonResult {
        std::vector<mail::Identity> list = m.identities(req.context());
        for (auto& ident : list) {
          // The same rule as in fill_sender, so the list shows the address that a message would be
          // sent from. Only this answer is changed, not the stored identity.
          if (trim(ident.email).empty()) ident.email = acc.config.email;
        }
        return json::to_json(list);
      });
  add("PUT /api/accounts/{acc}/identities",
      [&d](Request& req, const app::Account& acc, app::MailBackend&) -> JsonResult {
        std::vector<mail::Identity> list;
        decode(req, list);
        app::ServerMail* server = acc.server_mail();
        // Without server mail the identities are kept by the manager, which takes the whole list
        // in one call.
        if (server == nullptr) {
          d.manager.update_identities(req.context(), req.path_value("acc"), std::move(list));
          return std::nullopt;
        }
        // Read before anything is saved, so that the deletions below look only at identities that
        // were there before this request.
        std::vector<mail::Identity> current = server->server_identities(req.context());
        std::set<std::string> kept;
        // Collects the ids that save_identity returns, not those the client sent. All saves come
        // before the first deletion, so a save that throws leaves the old identities in place.
        for (const auto& ident : list) kept.insert(server->save_identity(req.context(), ident));
        for (const auto& ident : current) {
          // With a, b and c on the server, c not deletable, and a list of a and a new one, kept
          // holds a and the new id: b is deleted, and c stays though the list left it out.
          if (ident.may_delete && kept.count(ident.id) == 0) server->delete_identity(req.context(), ident.id);
        }
        return std::nullopt;
      });
  add("GET /api/accounts/{acc}/quota", [](Request& req, const app::Account&, app::MailBackend& m) -> JsonResult {
    return json::to_json(m.quotas(req.context()));
  });

  register_content_routes(r, d);
}

}  // namespace corvane::api
