/*
 * Carries a request from an account id to that account's mail, calendar, contact, directory,
 * meeting or file service and hands back JSON or text. The helpers at the top turn a missing
 * service into a bad request, so the operations can use the service without a further test.
 * calendars_of and contacts_of return references into the account, so their callers keep the
 * account's shared_ptr alive for as long as they use the store. Operations that change something
 * publish their event only after the store call has returned, so a failed change announces
 * nothing.
 */
#include "app/events.h"
#include "api/account_operations.h"

#include <date/tz.h>

#include "api/route_support.h"
#include "app/bus.h"
#include "app/errors.h"
#include "app/manager.h"
#include "app/offline_errors.h"
#include "base/reader.h"
#include "base/text.h"
#include "files/store.h"
#include "mail/media_type.h"

namespace corvane::api {

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what lets other files link to this one.
const Error ErrFileTooLarge = Error::known("file exceeds 10 MB", ErrorCode::invalid_argument);

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 400 days are 34,560,000 seconds.
constexpr std::int64_t kMaxOccurrenceSpan = 400 * kSecondsPerDay;
// 744 hours are 31 days, the length of the longest month.
constexpr std::int64_t kMaxMeetingSpan = 744 * 3600;
// 10 << 20 is 10,485,760 bytes.
constexpr std::size_t kMaxReadBytes = std::size_t{10} << 20;
constexpr std::size_t kMinTerm = 2;
constexpr std::size_t kMaxTerm = 100;
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 50;

void announce(Deps& d, const std::string& acc, const std::string& type) { d.manager.bus().publish(type, acc); }

// current_zone() throws when the host's zone cannot be determined; UTC then stands in, so a
// request does not fail for that reason.
pim::Zone local_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

// Counts characters rather than bytes, so two accented letters of two bytes each count as 2. The
// step is at least 1, which keeps the loop moving even if a sequence length of 0 comes back.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += std::max<std::size_t>(1, utf8_sequence_length(s, i))) ++n;
  return n;
}

// "limit": absent or empty 20, else a decimal integer from 1 to 50.
int directory_limit(const std::string& text) {
  if (text.empty()) return kDefaultLimit;
  std::string_view digits = text;
  // One sign is accepted here: "+5" gives 5, while "-5" is parsed as a number and then fails the
  // range check.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // At most nine digits keeps the value within int, so std::stoi cannot throw for overflow.
  // Leading zeros count towards the nine.
  bool ok = !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Text that is not a number becomes 0, which the range check refuses with the same message as 0
  // itself.
  int value = ok ? std::stoi(text) : 0;
  if (value < 1 || value > kMaxLimit) throw bad_request(fmt::format("limit must be 1 to {}", kMaxLimit));
  return value;
}

Error no_files() { return bad_request("the account has no file storage"); }

}  // namespace

// Compares seconds and nanoseconds apart, borrowing a second when the nanoseconds go negative.
// From 10.9 s to 20.1 s gives 10 s and -800,000,000 ns, which becomes 9 s and 200,000,000 ns:
// longer than a limit of 9, not of 10. A span of exactly the limit is not longer.
bool longer_than(const Instant& from, const Instant& to, std::int64_t limit) {
  std::int64_t secs = to.unix_seconds() - from.unix_seconds();
  std::int64_t nanos = std::int64_t{to.nanos()} - from.nanos();
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  return secs > limit || (secs == limit && nanos > 0);
}

// The decision rests on the wording of the message: it must start with "invalid " or contain one
// of the two phrases. Rewording a store's error can therefore change the code the caller receives.
Error bad_request_if_invalid(const Error& err) {
  std::string_view t = err.text();
  if (t.rfind("invalid ", 0) == 0 || t.find("already exists") != std::string_view::npos ||
      t.find("cannot be") != std::string_view::npos) {
    return wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, err);
  }
  return err;
}

std::shared_ptr<const app::Account> account(Deps& d, const std::string& id) { return d.manager.get(id); }

std::shared_ptr<const app::Account> mail_account(Deps& d, const std::string& id) {
  auto acc = account(d, id);
  if (!acc->mail) throw bad_request("the account has no mail");
  return acc;
}

std::shared_ptr<const app::Account> files_account(Deps& d, const std::string& id) {
  auto acc = account(d, id);
  // The offline mark is tested before the storage, so an offline account reports ErrOffline even
  // when it has no file storage. An id that is not connected has already thrown in account().
  if (d.manager.is_offline(id)) throw app::ErrOffline;
  if (!acc->files) throw no_files();
  return acc;
}

pim::CalendarStore& calendars_of(const app::Account& acc) {
  if (!acc.calendars) throw bad_request("the account has no calendars");
  return *acc.calendars;
}

pim::ContactStore& contacts_of(const app::Account& acc) {
  if (!acc.contacts) throw bad_request("the account has no address books");
  return *acc.contacts;
}

// ---- mail ----

Json mail_folders(Deps& d, const Context& ctx, const std::string& acc) {
  return json::to_json(mail_account(d, acc)->mail->folders(ctx));
}

std::string mail_list(Deps& d, const Context& ctx, const std::string& acc, const mail::Query& q) {
  return mail_account(d, acc)->mail->list_json(ctx, q);
}

Json mail_message(Deps& d, const Context& ctx, const std::string& acc, const std::string& id) {
  return json::to_json(mail_account(d, acc)->mail->get(ctx, id));
}

// ---- calendars ----

Json calendar_list(Deps& d, const Context& ctx, const std::string& acc) {
  // The temporary shared_ptr lives until the end of the full expression, so the account outlasts
  // both the store call and the conversion.
  return json::to_json(calendars_of(*account(d, acc)).calendars(ctx));
}

Json occurrences(Deps& d, const Context& ctx, const std::string& acc, const std::optional<Instant>& from,
                 const std::optional<Instant>& to, const std::string& tz, const std::vector<std::string>& calendars,
                 bool* cut_anywhere, std::vector<std::string>* unread_calendars) {
  auto held = account(d, acc);
  pim::CalendarStore& s = calendars_of(*held);
  // Both ends are required and to must lie after from. A range of exactly 400 days still passes.
  if (!from || !to || *to <= *from || longer_than(*from, *to, kMaxOccurrenceSpan)) {
    throw bad_request("invalid time range");
  }
  pim::Zone zone = pim::load_location(tz, local_zone());
  // The results are dropped: the ids are checked here so that a bad one is refused before the
  // store is asked.
  for (const auto& id : calendars) checked_id("calendar", id, true);
  pim::OccurrenceAnswer answer = s.occurrence_answer(ctx, calendars, *from, *to, zone, nullptr);
  // Asked while the answer is still whole, because the next step moves unread_calendars out of it.
  if (cut_anywhere != nullptr) *cut_anywhere = answer.cut_anywhere();
  if (unread_calendars != nullptr) *unread_calendars = std::move(answer.unread_calendars);
  return json::to_json(answer.occurrences);
}

Json calendar_event(Deps& d, const Context& ctx, const std::string& acc, const std::string& id) {
  auto held = account(d, acc);
  return calendars_of(*held).event(ctx, checked_id("event", id));
}

Json save_event(Deps& d, const Context& ctx, const std::string& acc, const std::string& id, const Json& event,
                bool send_scheduling) {
  auto held = account(d, acc);
  pim::CalendarStore& s = calendars_of(*held);
  // An empty id stands for a new event, so only a given id is checked.
  if (!id.empty()) checked_id("event", id);
  if (event.is_null()) throw bad_request("event missing");
  if (!event.is_object()) throw bad_request("invalid JSON: event must be an object");
  pim::EventSaved saved = s.save_event_reporting(ctx, id, event, send_scheduling);
  announce(d, acc, app::events::kCalendarChanged);
  Json answer = id_answer(saved.id);
  if (!saved.invitations.empty()) answer["invitations"] = saved.invitations;
  if (!saved.undelivered.empty()) answer["undelivered"] = saved.undelivered;
  return answer;
}

Json online_meeting(Deps& d, const Context& ctx, const std::string& acc, const std::string& provider,
                    const std::string& subject, std::optional<Instant> start, std::optional<Instant> end) {
  auto held = account(d, acc);
  if (!held->meetings) throw bad_request("the account cannot create online meetings");
  // Without a provider the first one offered is taken; if none is offered, the empty name goes on
  // to create_online_meeting.
  std::string chosen = provider;
  if (chosen.empty()) {
    auto offered = held->meetings->providers(ctx);
    if (!offered.empty()) chosen = offered.front();
  }
  Instant from = start ? *start : Instant::now();
  // A missing end is one hour after the start, with the start's nanoseconds and offset kept: 09:00
  // gives 10:00. A missing start is the present moment.
  Instant until = end ? *end : Instant::from_unix(from.unix_seconds() + 3600, from.nanos(), from.offset_seconds());
  if (until <= from || longer_than(from, until, kMaxMeetingSpan)) throw bad_request("invalid meeting time");
  return json::to_json(held->meetings->create_online_meeting(ctx, chosen, subject, from, until));
}

// ---- contacts ----

Json address_book_list(Deps& d, const Context& ctx, const std::string& acc) {
  return json::to_json(contacts_of(*account(d, acc)).address_books(ctx));
}

Json contact_list(Deps& d, const Context& ctx, const std::string& acc, const std::string& address_book) {
  auto held = account(d, acc);
  pim::ContactStore& s = contacts_of(*held);
  std::vector<std::string> books;
  if (!address_book.empty()) books.push_back(checked_id("address book", address_book));
  // Through the bounds of the list the page gets.
  return json::parse(s.contacts_text(ctx, books));
}

std::string contact_list_text(Deps& d, const Context& ctx, const std::string& acc, const std::string& address_book) {
  auto held = account(d, acc);
  pim::ContactStore& s = contacts_of(*held);
  std::vector<std::string> books;
  if (!address_book.empty()) books.push_back(checked_id("address book", address_book));
  return s.contacts_text(ctx, books);
}

Json save_contact(Deps& d, const Context& ctx, const std::string& acc, const std::string& id, const Json& card) {
  auto held = account(d, acc);
  pim::ContactStore& s = contacts_of(*held);
  if (!id.empty()) checked_id("contact", id);
  // The answer carries the id the store returns, since the one passed in is empty for a new
  // contact.
  std::string saved = s.save_contact(ctx, id, card);
  announce(d, acc, app::events::kContactsChanged);
  return id_answer(saved);
}

Json search_directory(Deps& d, const Context& ctx, const std::string& acc, const std::string& text,
                      const std::string& limit) {
  auto held = account(d, acc);
  // Looked at before the directory, so an offline account is told that it is offline and not that
  // it lacks a directory.
  if (held->offline) throw app::ErrOffline;
  if (!held->directory) throw bad_request("the account has no address book of an organisation");
  // Trimmed before counting, so that blanks do not help to reach the minimum: " a " counts as 1
  // and is refused.
  std::string q = trim(text);
  std::size_t n = characters(q);
  if (n < kMinTerm || n > kMaxTerm) {
    throw bad_request(fmt::format("the search term must have {} to {} characters", kMinTerm, kMaxTerm));
  }
  return json::to_json(held->directory->search_directory(ctx, q, directory_limit(limit)));
}

// ---- files ----

Json file_list(Deps& d, const Context& ctx, const std::string& acc, const std::string& path) {
  auto held = files_account(d, acc);
  std::vector<files::File> listed;
  try {
    listed = held->files->list(ctx, path);
  } catch (const Error& e) {
    // A server that cannot be reached is the account going offline, as for
    // calendar reads: the probe then watches for its return.
    if (!app::marks_offline(ctx, e)) throw;
    // Marked before the throw, so that later calls stop at the check in files_account while the
    // mark stands and do not try the server again.
    d.manager.mark_offline(acc);
    throw app::offline_err(e);
  }
  return json::to_json(listed);
}

std::string file_content(Deps& d, const Context& ctx, const std::string& acc, const std::string& path) {
  auto held = account(d, acc);
  if (!held->files) throw no_files();
  files::OpenedFile f = held->files->open(ctx, path);
  // Closes the reader on every way out, including the two size errors and a failing read. It is
  // declared after f and so destroyed before it, while the reader still exists.
  struct Closer {
    Reader* r;
    ~Closer() {
      if (r != nullptr) r->close();
    }
  } closer{f.reader.get()};
  // A reported size over the limit is refused before a single byte is read.
  if (f.size > static_cast<std::int64_t>(kMaxReadBytes)) throw ErrFileTooLarge;
  // The size the store reports may be wrong: the limit holds for the bytes
  // actually read, one more than allowed telling that the file is larger.
  std::string data;
  char buf[32 * 1024];
  while (data.size() <= kMaxReadBytes) {
    // Asks for no more than one byte past the limit. With exactly 10,485,760 bytes held, the loop
    // runs once more and asks for 1 byte: none means the file just fits, one ends the loop and
    // leads to the error below.
    std::size_t want = std::min(sizeof buf, kMaxReadBytes + 1 - data.size());
    std::size_t got = f.reader->read(buf, want);
    if (got == 0) break;
    data.append(buf, got);
  }
  if (data.size() > kMaxReadBytes) throw ErrFileTooLarge;
  return data;
}

Json upload_file(Deps& d, const Context& ctx, const std::string& acc, const std::string& dir, const std::string& name,
                 std::string type, Reader& content, bool overwrite) {
  auto held = files_account(d, acc);
  // The trimmed name serves both the type lookup and the upload, so the two cannot disagree.
  std::string clean_name = trim(name);
  if (type.empty()) type = mail::type_for_file_name(clean_name);
  std::string path;
  try {
    path = held->files->upload(ctx, dir, clean_name, type, content, overwrite);
  } catch (...) {
    // current_error() reads the exception being handled, so it has to be called inside this
    // handler.
    throw bad_request_if_invalid(current_error());
  }
  announce(d, acc, app::events::kFilesChanged);
  return Json{{"path", path}};
}

}  // namespace corvane::api
