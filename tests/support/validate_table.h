#pragma once
// Tables of account records run through validate: each case compares the
// whole record after validate with the input plus the expected changes, so
// a rule that touches a field it should not fails too.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "config/account.h"

namespace corvane::testing {

struct ValidateCase {
  using Edit = std::function<void(config::Account&)>;
  std::string label;
  Edit input;         // the account handed to validate
  std::string error;  // "" when it passes
  Edit changes;       // what validate changes in the input, the failing case included
};

inline void expect_validate(const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::Account got;
    c.input(got);
    config::Account want = got;
    c.changes(want);
    std::string err;
    try {
      got.validate();
    } catch (const Error& e) {
      err = e.text();
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(json::encode(got, 2), json::encode(want, 2));
  }
}

inline mail::Identity identity(std::string id, std::string name, std::string email) {
  mail::Identity i{};
  i.id = std::move(id);
  i.name = std::move(name);
  i.email = std::move(email);
  return i;
}

}  // namespace corvane::testing
