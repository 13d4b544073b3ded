#pragma once
// The typed view of the fields an account type keeps in its record: the
// backend declares them as a JSON record (CORVANE_JSON_RECORD) and reads,
// writes and registers them through these.

#include "base/json.h"
#include "config/account.h"

namespace corvane::config {

// The account's fields of type Part; absent ones keep Part's defaults.
template <class Part>
Part read_part(const Account& account) {
  return json::from_json<Part>(account.part.json());
}

// Replaces the account's type fields by those of part.
template <class Part>
void write_part(Account& account, const Part& part) {
  Json fields;
  json::write_value(fields, part);
  account.part.set(std::move(fields));
}

// Changes the account's type fields of type Part in place.
template <class Part, class Fn>
void edit_part(Account& account, Fn&& change) {
  Part part = read_part<Part>(account);
  change(part);
  write_part(account, part);
}

// The reader of AccountRules::part for fields of type Part.
template <class Part>
std::function<Json(const Json&)> part_reader() {
  return [](const Json& record) {
    Json fields;
    json::write_value(fields, json::from_json<Part>(record));
    return fields;
  };
}

}  // namespace corvane::config
