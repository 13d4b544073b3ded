/*
 * Builds an Exchange account from its stored sign-in grant. One oauth::Source feeds the Graph
 * clients, and an EWS client when the record picks that protocol, each through a TokenFor with a
 * resource key. The services are made on these clients and attached to the app::Account, whose
 * own_children closure keeps the main clients so that shared mailboxes and other people's
 * calendars open over the same sign-in. register_exchange_builder ties this to the type name
 * "exchange".
 */
#include "backends/exchange/builder.h"

#include "app/manager.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/contact_service.h"
#include "backends/exchange/directory.h"
#include "backends/exchange/ews_mail.h"
#include "backends/exchange/mail_service.h"
#include "backends/exchange/meetings.h"
#include "backends/exchange/record_rules.h"
#include "backends/exchange/settings.h"
#include "backends/exchange/sign_in.h"
#include "base/crypto.h"
#include "base/parallel.h"
#include "base/text.h"
#include "config/account_part.h"

#include "oauth/oauth.h"

namespace corvane::exchange {

// Both calls name this object's own key, so several clients can share one source and still ask for
// different tokens.
void TokenFor::invalidate() { src_->invalidate(resource_); }
std::string TokenFor::token(const Context& ctx) { return src_->token(ctx, resource_); }

namespace {

// Declared ahead of build, whose own_children closure calls it.
std::vector<std::shared_ptr<app::Account>> build_children(const Context& ctx, const app::Account& parent,
                                                          const std::shared_ptr<msgraph::Client>& graph,
                                                          const std::shared_ptr<ews::Client>& ews_client,
                                                          const app::UploadsFor& uploads, std::vector<Error>& errors);

// The steps depend on each other: the grant gives the source, the source the main client, and me()
// the address that the mail and calendar services need. A failure of me() or of the mail service
// leaves by exception, so no account without mail is returned.
std::shared_ptr<app::Account> build(std::weak_ptr<app::Manager> manager, const Context& ctx,
                                    const app::BuildInput& in) {
  const config::Account& acc = in.config;
  oauth::Grant grant = oauth::decode_grant(in.secrets.password);
  netutil::HttpClient hc = acc.tls.http_client(std::chrono::seconds(120));
  const RecordPart fields = config::read_part<RecordPart>(acc);
  oauth::Config cfg{oauth::ms_client_id(fields.ms_client_id), fields.ms_tenant, hc};
  const std::string id = acc.id;
  // The callback outlives this call, so it holds the id by value. It holds the manager weakly:
  // once the manager is gone, a new grant is no longer stored.
  auto src = std::make_shared<oauth::Source>(
      cfg, in.log,
      [manager, id](const oauth::Grant& g) {
        if (auto m = manager.lock()) m->store_grant(id, g.encode());
      },
      grant);
  auto main = std::make_shared<msgraph::Client>(hc, oauth::graph_url(),
                                                std::make_shared<TokenFor>(src, oauth::graph_resource()), in.log);
  msgraph::User user = main->me(ctx);
  // A difference is only logged. The services below go by the signed-in address, while the
  // account's record keeps its own.
  if (!iequals(user.address(), acc.email)) {
    in.log.info("signed-in user differs from the account address", {{"account", acc.name}, {"user", user.address()}});
  }
  auto out = std::make_shared<app::Account>();
  out->config = acc;
  // Holding the source makes this return the grant as it is when asked, not the one the account
  // was built with.
  out->current_secret_fn = [src] { return src->grant().encode(); };
  std::shared_ptr<ews::Client> ews_client;  // set when EWS carries the mail
  // Any other value of the field means mail over Graph.
  if (fields.exchange_protocol == "ews") {
    auto client = std::make_shared<ews::Client>(hc, oauth::ews_url(), user.address(),
                                                std::make_shared<TokenFor>(src, oauth::exchange_resource()), in.log);
    ews_client = client;
    try {
      out->mail =
          EwsMailService::make(ctx, client, in.uploads(), mail::Identity{"default", user.display_name, user.address()});
    } catch (const Error& e) {
      throw wrapf(e, "EWS: {}", e);
    }
  } else {
    out->mail = MailService::make(ctx, main, user, "/me", in.uploads());
  }
  // Gives each feature a client with its own resource key, the Graph resource with the given
  // suffix. The main client uses the bare resource, so invalidating a token through one of these
  // names another key than the main client's.
  auto graph_for = [&](const char* key) {
    return std::make_shared<msgraph::Client>(hc, oauth::graph_url(),
                                             std::make_shared<TokenFor>(src, oauth::graph_resource() + key), in.log);
  };
  out->directory = std::make_shared<DirectoryService>(graph_for("#directory"), graph_for("#directoryGroups"), in.log);
  // One object serves both the vacation and the rules interface, as the calendar service below
  // serves both calendars and availability.
  auto settings = std::make_shared<SettingsService>(main, graph_for("#mailboxSettings"), "/me");
  out->vacation = settings;
  out->rules = settings;
  out->meetings = std::make_shared<MeetingService>(graph_for("#onlineMeetings"));
  auto calendars = std::make_shared<CalendarService>(main, "/me", user.address());
  out->calendars = calendars;
  out->availability = calendars;
  out->calendar_availability = true;
  out->contacts = std::make_shared<ContactService>(main, "/me");
  // Keeps both clients alive with the account. ews_client is null when Graph carries the mail, and
  // shared_mailbox picks the protocol by that.
  out->own_children = [main, ews_client](const Context& c, const app::Account& parent, const app::UploadsFor& uploads,
                                         const Logger&, std::vector<Error>& errors) {
    return build_children(c, parent, main, ews_client, uploads, errors);
  };
  return out;
}

// "mbx" and 12 hex digits of the SHA-256 of the lower-cased address.
std::string shared_mailbox_key(const std::string& address) {
  return "mbx" + crypto::sha256_hex(to_lower(address)).substr(0, 12);
}

// A child account of the parent for another mailbox, under the parent's id
// and this suffix.
std::shared_ptr<app::Account> child_account(const app::Account& parent, const SharedMailbox& box,
                                            const std::string& id_suffix) {
  std::string display = box.name.empty() ? box.email : box.name;
  auto child = std::make_shared<app::Account>();
  // The record is copied whole and then only what tells the mailbox apart is replaced, so settings
  // such as TLS stay the parent's.
  child->config = parent.config;
  config::Account& cfg = child->config;
  cfg.id = parent.config.id + id_suffix;
  cfg.name = display;
  cfg.display_name = display;
  cfg.email = box.email;
  cfg.username = box.email;
  // Without this the child's record would still name the parent's shared mailboxes and calendars
  // as children of its own.
  config::edit_part<RecordPart>(cfg, [](RecordPart& p) {
    p.shared_mailboxes.clear();
    p.shared_calendars.clear();
  });
  child->parent_id = parent.config.id;
  return child;
}

// Graph mail goes through the parent's Graph client, EWS mail (ews_client
// set) through an EWS client of the mailbox's own that shares the parent's
// sign-in; calendars and contacts come over Graph in either case.
std::shared_ptr<app::Account> shared_mailbox(const Context& ctx, const app::Account& parent,
                                             const std::shared_ptr<msgraph::Client>& graph,
                                             const std::shared_ptr<ews::Client>& ews_client, const SharedMailbox& box,
                                             const app::UploadsFor& uploads) {
  std::string display = box.name.empty() ? box.email : box.name;
  auto child = child_account(parent, box, "~" + shared_mailbox_key(box.email));
  const config::Account& cfg = child->config;
  // Made from the record alone, without a request; the remaining fields stay empty.
  msgraph::User user{"", display, box.email, ""};
  const std::string root = mailbox_root(box.email);
  // A mail failure is held back until calendars and contacts have been tried, since a mailbox may
  // be shared for those alone.
  std::optional<Error> mail_err;
  try {
    if (ews_client) {
      try {
        child->mail = EwsMailService::make(ctx, ews_client->for_mailbox(box.email), uploads(cfg.id),
                                           mail::Identity{"default", display, box.email});
      } catch (const Error& e) {
        throw wrapf(e, "EWS: {}", e);
      }
    } else {
      child->mail = MailService::make(ctx, graph, user, root, uploads(cfg.id));
    }
    // Reached only when the service was made, so a failed mailbox does not claim mail.
    child->caps["mail"] = true;
  } catch (...) {
    mail_err = current_error();
  }
  auto calendars = std::make_shared<CalendarService>(graph, root, box.email);
  try {
    // A trial request whose result is dropped: the service is attached only when this does not
    // throw.
    calendars->calendars(ctx);
    child->calendars = calendars;
    child->availability = calendars;
    child->calendar_availability = true;
    child->caps["calendars"] = true;
    child->caps["availability"] = true;
  } catch (const Error& e) {
    // The account's status tells the user; the log keeps it for support.
    child->unavailable["calendars"] = e.text();
    graph->log().info("shared calendars not usable", {{"mailbox", box.email}, {"err", e}});
  }
  auto contacts = std::make_shared<ContactService>(graph, root);
  // The same trial as for calendars, but a failure is only logged and leaves no entry in
  // unavailable.
  try {
    contacts->address_books(ctx);
    child->contacts = contacts;
    child->caps["contacts"] = true;
  } catch (const Error& e) {
    graph->log().debug("shared contacts not usable", {{"mailbox", box.email}, {"err", e}});
  }
  if (mail_err) {
    // With nothing usable the child would be empty, so the mail error becomes the error of the
    // whole mailbox.
    if (!child->calendars && !child->contacts) throw wrapf(*mail_err, "shared mailbox {}: {}", box.email, *mail_err);
    graph->log().info("shared mailbox without mail access", {{"mailbox", box.email}, {"err", *mail_err}});
  }
  return child;
}

// Another person's calendars, as a child account with calendars only.
std::shared_ptr<app::Account> person_calendar(const Context& ctx, const app::Account& parent,
                                              const std::shared_ptr<msgraph::Client>& graph, const SharedMailbox& box) {
  std::string display = box.name.empty() ? box.email : box.name;
  // The "~cal" prefix keeps this id apart from the "~mbx" one when the same address is listed both
  // as a mailbox and as a calendar.
  auto child = child_account(parent, box, "~cal" + crypto::sha256_hex(to_lower(box.email)).substr(0, 12));
  auto calendars = CalendarService::person(graph, msgraph::User{"", display, box.email, ""});
  try {
    // Calendars are all this child has, so a failed trial fails the child instead of being noted
    // in it.
    calendars->calendars(ctx);
  } catch (const Error& e) {
    throw wrapf(e, "calendar of {}: {}", box.email, e);
  }
  child->calendars = calendars;
  // States every capability, also the absent ones; unlike a shared mailbox, the child offers no
  // availability.
  child->caps = {{"mail", false}, {"calendars", true}, {"contacts", false}, {"availability", false}};
  return child;
}

// The parent's connections are those its builder made: graph is its main
// Graph client, the one its own calendars use whatever carries its mail.
std::vector<std::shared_ptr<app::Account>> build_children(const Context& ctx, const app::Account& parent,
                                                          const std::shared_ptr<msgraph::Client>& graph,
                                                          const std::shared_ptr<ews::Client>& ews_client,
                                                          const app::UploadsFor& uploads, std::vector<Error>& errors) {
  // Shared mailboxes first, then other people's calendars.
  const RecordPart fields = config::read_part<RecordPart>(parent.config);
  std::vector<SharedMailbox> boxes = fields.shared_mailboxes;
  // Marks the border in the joined list: with 2 mailboxes and 3 calendars, indexes 0 and 1 are
  // mailboxes and 2 to 4 are calendars.
  const size_t mailbox_jobs = boxes.size();
  boxes.insert(boxes.end(), fields.shared_calendars.begin(), fields.shared_calendars.end());
  if (!graph || boxes.empty()) return {};
  // One slot for each box. A job writes only to its own index, so the jobs need no lock as long as
  // neither vector is resized while they run.
  std::vector<std::shared_ptr<app::Account>> built(boxes.size());
  std::vector<std::optional<Error>> failed(boxes.size());
  parallel_for(boxes.size(), 4, [&](size_t i) {
    // Caught inside the job, so that one box that cannot be opened does not cost the others.
    try {
      built[i] = i < mailbox_jobs ? shared_mailbox(ctx, parent, graph, ews_client, boxes[i], uploads)
                                  : person_calendar(ctx, parent, graph, boxes[i]);
    } catch (...) {
      failed[i] = current_error();
    }
  });
  std::vector<std::shared_ptr<app::Account>> out;
  // Collected after the jobs are done, which keeps the record's order whichever job finished first
  // and touches the caller's errors from one thread only.
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (built[i]) out.push_back(built[i]);
    if (failed[i]) errors.push_back(*failed[i]);
  }
  return out;
}

}  // namespace

void register_exchange_builder(app::Manager& manager) {
  // Needs a manager already owned by a shared_ptr. The type below is handed to the manager, so a
  // strong pointer in its build closure could keep the manager alive for good.
  std::weak_ptr<app::Manager> weak = manager.shared_from_this();
  app::AccountType type;
  type.name = "exchange";
  type.record_rules = record_rules();
  type.build = [weak](const Context& ctx, const app::BuildInput& in) { return build(weak, ctx, in); };
  type.children = app::children_bound_by_builder(
      "Exchange account without its Graph client: its shared mailboxes and calendars are not opened");
  // Answers from the record alone, without signing in or building the account.
  type.record_names_children = [](const config::Account& acc) {
    const RecordPart fields = config::read_part<RecordPart>(acc);
    return !fields.shared_mailboxes.empty() || !fields.shared_calendars.empty();
  };
  type.children_watch = true;
  type.microsoft_sign_in = std::make_shared<SignIns>();
  type.rejects_credential = [](const Error& e) {
    return is(e, oauth::ErrSignInExpired) || is(e, msgraph::ErrGraphAccessDenied) || is(e, ews::ErrEWSAccessDenied);
  };
  manager.register_type(std::move(type));
}

}  // namespace corvane::exchange
