/*
 * Reads and writes who a calendar is shared with, as calendar permissions in Microsoft Graph.
 * Reading adds the people, their names and the grantable roles to calendars that are already
 * converted, with one batch for all of them. Writing takes the complete wished list, compares it
 * with the permissions Graph holds and turns the difference into DELETE, PATCH and POST calls.
 * Both directions know a person by the lower-case address and take the roles from the same list.
 */
#include <algorithm>

#include "backends/exchange/calendar_service.h"
#include "backends/exchange/graph_json.h"
#include "base/json.h"
#include "base/text.h"
#include "mail/mime_parse.h"

namespace corvane::exchange {

using msgraph::seg;

namespace {

// The order matters: set_sharing() walks this list and keeps the last role that is switched on, so
// a later entry beats an earlier one.
const std::vector<std::string> kAllRoles = {"freeBusyRead",
                                            "limitedRead",
                                            "read",
                                            "write",
                                            "delegateWithoutPrivateEventAccess",
                                            "delegateWithPrivateEventAccess",
                                            "custom"};

// Roles starting with "delegate" exist for the default calendar only, so other calendars get 5 of
// the 7.
std::vector<std::string> roles_for(bool is_default) {
  std::vector<std::string> out;
  for (const auto& r : kAllRoles) {
    if (!is_default && r.rfind("delegate", 0) == 0) continue;
    out.push_back(r);
  }
  return out;
}

// The person of a permission: its address when it can be removed.
std::string person_of(const Json& perm) {
  const Json* ea = member(perm, "emailAddress");
  // An empty result makes both callers pass over the entry: it is not shown, and set_sharing()
  // does not delete it for being absent from the wish.
  if (!boolean(perm, "isRemovable") || !ea || !ea->is_object()) return {};
  return to_lower(trim(str(*ea, "address")));
}

Error invalid_sharing(std::string text) { return Error::wrap(std::move(text), pim::ErrInvalidInput); }

std::string domain_of(const std::string& address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : to_lower(address.substr(at + 1));
}

}  // namespace

// The default calendar has a path of its own, so its id plays no part there.
std::string CalendarService::permissions_path(const std::string& id, bool is_default) const {
  if (is_default) return root_ + "/calendar/calendarPermissions";
  return root_ + "/calendars/" + seg(id) + "/calendarPermissions";
}

// graph[i] must be the raw form of out[i], because its isDefaultCalendar picks the path. A
// calendar whose permissions cannot be read loses may_share, and the others still get theirs.
void CalendarService::add_sharing(const Context& ctx, const std::vector<Json>& graph, std::vector<pim::Calendar>& out) {
  // Maps an answer back to its calendar: if only calendars 0 and 2 may be shared, which is {0, 2}
  // and answers[1] belongs to out[2].
  std::vector<size_t> which;
  std::vector<msgraph::BatchRequest> reqs;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].my_rights.may_share) continue;
    which.push_back(i);
    reqs.push_back({"", "GET", permissions_path(out[i].id, boolean(graph[i], "isDefaultCalendar")), nullptr, {}});
  }
  if (reqs.empty()) return;
  std::vector<msgraph::BatchResponse> answers;
  std::optional<Error> whole;
  try {
    answers = c_->batch(ctx, reqs);
  } catch (...) {
    // A failure of the batch as a whole is kept and counts for each calendar asked about; answers
    // is empty then and must not be indexed.
    whole = current_error();
  }
  for (size_t k = 0; k < which.size(); ++k) {
    pim::Calendar& cal = out[which[k]];
    std::optional<Error> err = whole;
    if (!err) err = answers[k].err();
    const Json* value = nullptr;
    if (!err) {
      if (answers[k].body && answers[k].body->is_object()) value = member(*answers[k].body, "value");
      if (!value || !value->is_array()) err = Error("the answer holds no permissions");
    }
    if (err) {
      log_.debug("calendar sharing not readable", {{"calendar", cal.name}, {"err", *err}});
      cal.my_rights.may_share = false;
      continue;
    }
    cal.right_names = roles_for(cal.is_default);
    for (const auto& perm : *value) {
      std::string person = person_of(perm);
      if (person.empty()) continue;
      cal.share_with[person] = {{str(perm, "role"), true}};
      // person_of() returned an address, so emailAddress is present and ea can be dereferenced.
      const Json* ea = member(perm, "emailAddress");
      if (!str(*ea, "name").empty()) cal.share_names[person] = str(*ea, "name");
    }
  }
}

// The wish is the complete state: whoever is left out loses access. All checks run and the plan is
// built before the first write, so a refused wish changes nothing.
void CalendarService::set_sharing(const Context& ctx, const std::string& id, const pim::ShareMap& wish_in) {
  if (wish_in.size() > 200) {
    throw invalid_sharing(fmt::format("a calendar can be shared with at most {} people at once", 200));
  }
  std::map<std::string, std::map<std::string, bool>> wish;
  for (const auto& [key, rights] : wish_in) {
    auto list = mail::parse_address_list(trim(key));
    if (list.size() != 1 || list[0].email.find('@') == std::string::npos ||
        list[0].email.find_first_of(" \t\r\n,") != std::string::npos) {
      throw invalid_sharing(fmt::format("invalid address {}", quote(key)));
    }
    // Lower case matches the keys from person_of(). Two spellings that differ only in case become
    // one entry, and the one visited last wins.
    wish[to_lower(list[0].email)] = rights;
  }
  std::vector<Json> cals = list(ctx);
  const Json* cal = nullptr;
  for (const auto& c : cals) {
    if (str(c, "id") == id) cal = &c;
  }
  if (!cal) {
    Error nf = msgraph::api_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    throw wrapf(nf, "calendar not found: {}", nf);
  }
  if (!boolean(*cal, "canShare") || foreign(*cal) || person_) throw invalid_sharing("this calendar cannot be shared");
  const bool is_default = boolean(*cal, "isDefaultCalendar");
  const std::string path = permissions_path(id, is_default);
  std::map<std::string, Json> existing;
  for (const auto& perm : c_->get_all(ctx, path)) {
    std::string p = person_of(perm);
    if (!p.empty()) existing[p] = perm;
  }
  const auto roles = roles_for(is_default);
  struct Change {
    std::string addr, role;
    const Json* perm;
  };
  std::vector<Change> plan;
  for (const auto& [addr, rights] : wish) {
    std::string give;
    for (const auto& [right, on] : rights) {
      // Only rights that are switched on are checked; an unknown one set to false does no harm.
      if (on && std::find(roles.begin(), roles.end(), right) == roles.end()) {
        throw invalid_sharing(fmt::format("the access level {} is not available for this calendar", quote(right)));
      }
    }
    for (const auto& r : roles) {
      if (r == "custom") continue;
      // No break here, so the last match stays: with read and write both on, give ends as "write".
      // "custom" cannot be granted and leaves give empty.
      if (auto it = rights.find(r); it != rights.end() && it->second) give = r;
    }
    auto ex = existing.find(addr);
    const Json* perm = ex == existing.end() ? nullptr : &ex->second;
    // Someone who already has a permission keeps it when no grantable role is on, as with
    // "custom", or when the role is unchanged. Only a new person must come with a role.
    if (perm && (give.empty() || str(*perm, "role") == give)) continue;
    if (give.empty()) throw invalid_sharing(fmt::format("no access level given for {}", addr));
    if (perm) {
      const auto& allowed = items(*perm, "allowedRoles");
      // An empty allowedRoles sets no limit.
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), Json(give)) == allowed.end()) {
        throw invalid_sharing(fmt::format("{} cannot get the access level {}", addr, quote(give)));
      }
    }
    // perm points into existing, which must stay unchanged until the plan has been carried out.
    plan.push_back({addr, give, perm});
  }
  for (const auto& [person, perm] : existing) {
    if (wish.count(person)) continue;
    try {
      c_->call(ctx, "DELETE", path + "/" + seg(str(perm, "id")), nullptr, nullptr);
    } catch (const Error& e) {
      // A 404 means the permission is already gone, which is the wanted result.
      if (!msgraph::has_status(e, 404)) throw wrapf(e, "remove the sharing with {}: {}", person, e);
    }
  }
  for (const auto& ch : plan) {
    if (ch.perm) {
      Json body{{"role", ch.role}};
      try {
        c_->call(ctx, "PATCH", path + "/" + seg(str(*ch.perm, "id")), &body, nullptr);
      } catch (const Error& e) {
        throw wrapf(e, "change the sharing with {}: {}", ch.addr, e);
      }
      continue;
    }
    // Only an address of the mailbox's own domain is taken to be inside the
    // organisation; Graph sorts out the rest.
    const bool inside = !domain_of(self_).empty() && domain_of(ch.addr) == domain_of(self_);
    Json body{{"emailAddress", {{"address", ch.addr}}},
              {"role", ch.role},
              {"isRemovable", true},
              {"isInsideOrganization", inside}};
    try {
      c_->call(ctx, "POST", path, &body, nullptr);
    } catch (const Error& e) {
      throw wrapf(e, "share with {}: {}", ch.addr, e);
    }
  }
}

}  // namespace corvane::exchange
