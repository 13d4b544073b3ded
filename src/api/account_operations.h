#pragma once
// The account operations that both the routes and the plug-in methods run:
// each resolves the account, makes the route's checks, calls the account's
// service and announces a change that succeeded. Errors keep their codes.
// Include from .cpp files only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/deps.h"
#include "base/json.h"
#include "base/instant.h"
#include "base/reader.h"
#include "mail/records.h"
#include "pim/stores.h"

namespace corvane::api {

// Whether to lies after from by more than limit seconds.
bool longer_than(const Instant& from, const Instant& to, std::int64_t limit);
// Store failures that describe the request rather than the server, as a bad
// request; others as they are.
Error bad_request_if_invalid(const Error& err);

// "file exceeds 10 MB": a file too large to be read whole.
extern const Error ErrFileTooLarge;

// The connected account of that id, and the same with the service needed
// (the error of a missing one is the route's).
std::shared_ptr<const app::Account> account(Deps& d, const std::string& id);
std::shared_ptr<const app::Account> mail_account(Deps& d, const std::string& id);
std::shared_ptr<const app::Account> files_account(Deps& d, const std::string& id);
pim::CalendarStore& calendars_of(const app::Account& acc);
pim::ContactStore& contacts_of(const app::Account& acc);

Json mail_folders(Deps& d, const Context& ctx, const std::string& acc);
// The list as JSON text.
std::string mail_list(Deps& d, const Context& ctx, const std::string& acc, const mail::Query& q);
Json mail_message(Deps& d, const Context& ctx, const std::string& acc, const std::string& id);

Json calendar_list(Deps& d, const Context& ctx, const std::string& acc);
// The list; cut_anywhere, when given, tells that the answer was cut where
// its occurrences cannot say (pim::OccurrenceAnswer::cut_anywhere), and
// unread_calendars the calendars that could not be read.
Json occurrences(Deps& d, const Context& ctx, const std::string& acc, const std::optional<Instant>& from,
                 const std::optional<Instant>& to, const std::string& tz, const std::vector<std::string>& calendars,
                 bool* cut_anywhere = nullptr, std::vector<std::string>* unread_calendars = nullptr);
Json calendar_event(Deps& d, const Context& ctx, const std::string& acc, const std::string& id);
// Creates (no id) or changes an event: {"id", "invitations"?, "undelivered"?}.
Json save_event(Deps& d, const Context& ctx, const std::string& acc, const std::string& id, const Json& event,
                bool send_scheduling);
Json online_meeting(Deps& d, const Context& ctx, const std::string& acc, const std::string& provider,
                    const std::string& subject, std::optional<Instant> start, std::optional<Instant> end);

Json address_book_list(Deps& d, const Context& ctx, const std::string& acc);
Json contact_list(Deps& d, const Context& ctx, const std::string& acc, const std::string& address_book);
// The same list as JSON text, written by the store without the cards held.
std::string contact_list_text(Deps& d, const Context& ctx, const std::string& acc, const std::string& address_book);
Json save_contact(Deps& d, const Context& ctx, const std::string& acc, const std::string& id, const Json& card);
// limit: the route's text, "" for the default.
Json search_directory(Deps& d, const Context& ctx, const std::string& acc, const std::string& text,
                      const std::string& limit);

Json file_list(Deps& d, const Context& ctx, const std::string& acc, const std::string& path);
// A file's bytes, at most 10 MB (more throws ErrFileTooLarge).
std::string file_content(Deps& d, const Context& ctx, const std::string& acc, const std::string& path);
// Stores a file read from content: {"path"}.
Json upload_file(Deps& d, const Context& ctx, const std::string& acc, const std::string& dir, const std::string& name,
                 std::string type, Reader& content, bool overwrite);

}  // namespace corvane::api
