#pragma once
// The mail backend contract as a typed test, so that the fake cannot drift
// from the real backends. A backend's test file instantiates it with an
// environment type:
//
//   struct Env {
//     app::MailBackend& backend();
//     std::string trash();  // the trash folder's id
//     // Stores a message with these marks in a folder; its id.
//     std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, MailBackendContract, ::testing::Types<FakeEnv>);
//
// Names are unique per test, so that one server can serve the whole program.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/mail_backend.h"
#include "base/json.h"

namespace corvane::testing {

template <typename Env>
class MailBackendContract : public ::testing::Test {
 protected:
  // A name no other test of the program uses.
  static std::string unique(const std::string& base) {
    static std::atomic<int> next{0};
    return base + std::to_string(++next);
  }

  std::optional<mail::Folder> folder_named(const std::string& name) {
    for (auto& f : env.backend().folders(ctx)) {
      if (f.name == name) return f;
    }
    return std::nullopt;
  }

  std::vector<std::string> subjects(const std::string& folder_id) {
    mail::Query q;
    q.folder_id = folder_id;
    q.limit = 500;
    std::vector<std::string> out;
    for (const auto& m : env.backend().list(ctx, q).messages) out.push_back(m.subject);
    return out;
  }

  static bool holds(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  }

  Env env;
  Context ctx;
};

TYPED_TEST_SUITE_P(MailBackendContract);

TYPED_TEST_P(MailBackendContract, RenameFolderChangesOnlyWhatItIsGiven) {
  struct Case {
    std::string name;               // "" keeps the name
    std::optional<std::string> to;  // "top", "" (the root), or nothing: keep the parent
    bool renamed;
    std::string want_parent;  // "top", "mid" or "" (the root)
  };
  const std::vector<Case> cases = {
      {"", std::string("top"), false, "top"},
      {"New", std::nullopt, true, "mid"},
      {"New", std::string(""), true, ""},
  };
  auto& b = this->env.backend();
  for (const auto& c : cases) {
    std::string top = b.create_folder(this->ctx, this->unique("Top"), "");
    std::string mid = b.create_folder(this->ctx, this->unique("Mid"), "");
    std::string old_name = this->unique("Old");
    std::string id = b.create_folder(this->ctx, old_name, mid);
    std::string new_name = c.renamed ? this->unique(c.name) : "";
    std::optional<std::string> to;
    if (c.to) to = *c.to == "top" ? top : "";
    b.rename_folder(this->ctx, id, new_name, to);

    std::string want_name = c.renamed ? new_name : old_name;
    std::string want_parent = c.want_parent == "top" ? top : c.want_parent == "mid" ? mid : "";
    auto f = this->folder_named(want_name);
    ASSERT_TRUE(f) << want_name;
    EXPECT_EQ(f->parent_id, want_parent) << want_name;
    if (c.renamed) {
      EXPECT_FALSE(this->folder_named(old_name)) << old_name;
    }
  }
}

TYPED_TEST_P(MailBackendContract, SetFlagsLeavesAbsentMarks) {
  auto& b = this->env.backend();
  std::string box = b.create_folder(this->ctx, this->unique("Flags"), "");
  mail::Flags start;
  start.flagged = true;
  start.answered = true;
  std::string id = this->env.add_message(box, this->unique("flags"), start);
  mail::FlagChange change;
  change.seen = true;
  b.set_flags(this->ctx, {id}, change);
  mail::Message m = b.get(this->ctx, id);
  EXPECT_TRUE(m.flags.seen);
  EXPECT_TRUE(m.flags.flagged);
  EXPECT_TRUE(m.flags.answered);
  EXPECT_FALSE(m.flags.forwarded);
  for (const auto& f : b.folders(this->ctx)) {
    if (f.id == box) {
      EXPECT_EQ(f.unread, 0);
    }
  }
}

TYPED_TEST_P(MailBackendContract, DeleteMovesToTrashUnlessPermanent) {
  auto& b = this->env.backend();
  std::string box = b.create_folder(this->ctx, this->unique("Deleting"), "");
  mail::Flags seen;
  seen.seen = true;
  std::string keep = this->unique("to-trash");
  std::string gone = this->unique("gone");
  std::string m1 = this->env.add_message(box, keep, seen);
  std::string m2 = this->env.add_message(box, gone, seen);
  app::OpReplayer& replayer = b;
  replayer.delete_messages(this->ctx, {m1}, false, "");
  replayer.delete_messages(this->ctx, {m2}, true, "");
  EXPECT_TRUE(this->subjects(box).empty());
  auto trash = this->subjects(this->env.trash());
  EXPECT_TRUE(this->holds(trash, keep));
  EXPECT_FALSE(this->holds(trash, gone));
}

TYPED_TEST_P(MailBackendContract, PageTextIsTheEncodedPage) {
  auto& b = this->env.backend();
  std::string box = b.create_folder(this->ctx, this->unique("Paging"), "");
  mail::Flags seen;
  seen.seen = true;
  for (const char* subject : {"first \"quoted\"", "zweite \u00dcbersicht", "third\ttab"}) {
    this->env.add_message(box, this->unique(subject), seen);
  }
  for (const auto& [offset, limit] : std::vector<std::pair<int, int>>{{0, 50}, {1, 1}, {3, 10}}) {
    mail::Query q;
    q.folder_id = box;
    q.offset = offset;
    q.limit = limit;
    SCOPED_TRACE(offset);
    EXPECT_EQ(b.list_json(this->ctx, q), json::encode(b.list(this->ctx, q)));
  }
}

REGISTER_TYPED_TEST_SUITE_P(MailBackendContract, RenameFolderChangesOnlyWhatItIsGiven, SetFlagsLeavesAbsentMarks,
                            DeleteMovesToTrashUnlessPermanent, PageTextIsTheEncodedPage);

}  // namespace corvane::testing
