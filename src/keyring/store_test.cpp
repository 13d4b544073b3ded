/*
 * Checks how secrets move between a current and a legacy store, how the environment selects a
 * store, when an import is refused and how the machine identifier is picked from candidate files.
 * The fake stores can be told to fail and log each get, set and remove, so a test can check both
 * the outcome and which store was asked. Env gives each row of the environment table its own
 * settings and then puts the earlier ones back. Rows with both variables unset or empty expect the
 * file, which open returns only when no system secret service answers.
 */
#include "keyring/store.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "keyring/file_store.h"
#include "keyring/platform.h"
#include "support/temp_dir.h"

namespace corvane::keyring {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// An in-memory store whose operations can be made to fail, recording what was done.
class FakeStore : public Store {
 public:
  explicit FakeStore(std::string name) : name_(std::move(name)) {}
  std::map<std::string, std::string> items;
  // Each flag makes its operation throw a plain Error, not the not-found one, and leaves items
  // untouched.
  bool fail_get = false, fail_set = false, fail_remove = false;
  std::vector<std::string> calls;

  void remove(const std::string& n) override {
    // Logged before the failure check, so calls that fail are recorded as well.
    calls.push_back("remove " + n);
    if (fail_remove) throw Error(name_ + " remove failed");
    items.erase(n);
  }
  std::string get(const std::string& n) override {
    calls.push_back("get " + n);
    if (fail_get) throw Error(name_ + " get failed");
    auto it = items.find(n);
    // The not-found error is wrapped, so callers have to search the cause chain with is(). The
    // text, such as "current: keyring: secret not found", shows which store it came from.
    if (it == items.end()) throw wrapf(ErrSecretNotFound, "{}: {}", name_, ErrSecretNotFound);
    return it->second;
  }
  std::string name() const override { return name_; }
  void set(const std::string& n, const std::string& v) override {
    calls.push_back("set " + n);
    if (fail_set) throw Error(name_ + " set failed");
    items[n] = v;
  }

 private:
  std::string name_;
};

TEST(MigratingStore, GetMovesLegacyItemsForward) {
  struct Case {
    std::string name;
    // What each store holds under "k" at the start; nullopt means no item.
    std::optional<std::string> current, legacy;
    bool legacy_fails, current_set_fails, legacy_remove_fails;
    std::string want;  // value, or the error text
    // Whether each store must hold "k" after the read.
    bool in_current, in_legacy;
  };
  // In the row where the current write fails, the current store misses, the legacy store gives
  // "old" and the set throws. The legacy delete is then skipped, yet the caller still gets "old".
  // In the last row the legacy error is dropped in favour of the current store's not-found error.
  const std::vector<Case> cases = {
      {"current has it", "new", "old", false, false, false, "new", true, true},
      {"only legacy has it", {}, "old", false, false, false, "old", true, false},
      {"legacy delete fails", {}, "old", false, false, true, "old", true, true},
      {"current write fails: legacy kept", {}, "old", false, true, false, "old", false, true},
      {"nowhere", {}, {}, false, false, false, "current: keyring: secret not found", false, false},
      {"legacy fails", {}, {}, true, false, false, "current: keyring: secret not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = std::make_shared<FakeStore>("current");
    auto legacy = std::make_shared<FakeStore>("legacy");
    if (c.current) current->items["k"] = *c.current;
    if (c.legacy) legacy->items["k"] = *c.legacy;
    legacy->fail_get = c.legacy_fails;
    current->fail_set = c.current_set_fails;
    legacy->fail_remove = c.legacy_remove_fails;
    MigratingStore store(current, legacy);
    std::string got;
    try {
      got = store.get("k");
    } catch (const Error& e) {
      // The rows that throw must all end in the not-found error. Its text goes into got, so that
      // one comparison with want serves values and errors alike.
      EXPECT_TRUE(is(e, ErrSecretNotFound));
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(current->items.count("k") == 1, c.in_current);
    EXPECT_EQ(legacy->items.count("k") == 1, c.in_legacy);
    if (c.in_current) {
      // The current store keeps its own value if it had one ("new" in the first row); otherwise it
      // must have received the legacy value "old".
      EXPECT_EQ(current->items["k"], c.current.value_or(c.legacy.value_or("")));
    }
  }
}

TEST(MigratingStore, OtherCurrentFailuresPassThroughWithoutAskingTheLegacyStore) {
  auto current = std::make_shared<FakeStore>("current");
  auto legacy = std::make_shared<FakeStore>("legacy");
  current->fail_get = true;
  legacy->items["k"] = "old";
  MigratingStore store(current, legacy);
  EXPECT_THROW(
      {
        try {
          store.get("k");
        } catch (const Error& e) {
          // The text is checked here, and the error is thrown on for EXPECT_THROW to check its
          // type.
          EXPECT_STREQ(e.what(), "current get failed");
          throw;
        }
      },
      Error);
  // The result alone would not show whether the legacy store was consulted; its empty log does.
  EXPECT_TRUE(legacy->calls.empty());
}

TEST(MigratingStore, SetNameAndRemove) {
  auto current = std::make_shared<FakeStore>("current");
  auto legacy = std::make_shared<FakeStore>("legacy");
  MigratingStore store(current, legacy);
  store.set("k", "v");
  EXPECT_EQ(current->items["k"], "v");
  EXPECT_TRUE(legacy->items.empty());
  EXPECT_EQ(store.name(), "current");

  legacy->items["k"] = "old";
  legacy->fail_remove = true;  // ignored
  store.remove("k");
  EXPECT_TRUE(current->items.empty());
  // The remove is the only call the legacy store has seen, so neither set nor name reached it. It
  // threw, and the current item was deleted all the same.
  EXPECT_EQ(legacy->calls, std::vector<std::string>{"remove k"});

  current->fail_remove = true;  // returned
  EXPECT_THROW(store.remove("k"), Error);
}

// Sets the two variables for the life of the object and restores them after.
class Env {
 public:
  // Each variable is saved before it is overwritten. A null argument unsets the variable, which is
  // a different case from an empty string.
  Env(const char* corvane, const char* fenwix) {
    save("CORVANE_KEYRING");
    save("FENWIX_KEYRING");
    put("CORVANE_KEYRING", corvane);
    put("FENWIX_KEYRING", fenwix);
  }
  ~Env() {
    // A variable that was not set before is unset again, not left empty.
    for (auto& [name, value] : saved_) put(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    // Keeps a copy of the text, because the pointer from getenv may not survive a later setenv.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void put(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Open, EnvironmentChoosesTheStore) {
  const std::string file = "Corvane (encrypted file, bound to this computer)";
  const std::string system = "Secret Service";
  struct Case {
    const char* corvane;
    const char* fenwix;
    std::string want;
  };
  // An empty first variable hands over to the second, while "file" beside "system" shows that the
  // first non-empty one wins. The match with "system" is exact, so "System" and "system " with a
  // trailing space both give the file.
  const std::vector<Case> cases = {
      {nullptr, nullptr, file}, {"system", nullptr, system}, {"", "system", system},     {nullptr, "system", system},
      {"file", "system", file}, {"System", nullptr, file},   {"system ", nullptr, file}, {"", "", file},
      {"", "other", file},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.corvane ? c.corvane : "(unset)") + " / " + (c.fenwix ? c.fenwix : "(unset)"));
    // Lives for one pass of the loop, so no row sees the settings of the row before it.
    Env env(c.corvane, c.fenwix);
    auto store = open(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->name(), c.want);
    // Checks the type as well as the name: the system choice is a MigratingStore, so the cast
    // gives null.
    EXPECT_EQ(dynamic_cast<FileStore*>(store.get()) != nullptr, c.want == file);
  }
  // Opening a store, even the file store, writes nothing to the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ImportFromSystem, AnyStoreButTheFileStoreHasNothingToImport) {
  auto current = std::make_shared<FakeStore>("current");
  auto legacy = std::make_shared<FakeStore>("legacy");
  // Not a FileStore, so the import is refused before any store is asked, as the two empty logs
  // below confirm.
  MigratingStore store(current, legacy);
  EXPECT_THROW(
      {
        try {
          import_from_system(store, "offline-cache-key");
        } catch (const Error& e) {
          EXPECT_TRUE(is(e, ErrSecretNotFound));
          throw;
        }
      },
      Error);
  EXPECT_TRUE(current->calls.empty());
  EXPECT_TRUE(legacy->calls.empty());
}

TEST(MachineId, FirstNonEmptyCandidateTrimmed) {
  TempDir dir;
  write_text(dir / "empty", "");
  // Trims to nothing, so it is passed over like the empty file.
  write_text(dir / "blank", " \n");
  write_text(dir / "etc", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  write_text(dir / "dbus", "0123456789abcdef0123456789abcdef\n");
  struct Case {
    std::vector<fs::path> candidates;
    std::optional<std::string> want;
  };
  // The order of the candidates decides: with both files present "etc" wins, and its trailing line
  // break is gone from the result. Missing, blank and unreadable entries only move the search on,
  // and an empty list gives nullopt.
  const std::vector<Case> cases = {
      {{dir / "etc", dir / "dbus"}, "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {{dir / "missing", dir / "dbus"}, "0123456789abcdef0123456789abcdef"},
      {{dir / "empty", dir / "blank", dir / "dbus"}, "0123456789abcdef0123456789abcdef"},
      {{dir.path(), dir / "etc"}, "3d1219c7c4c5404aaa1f6d2a48adfda4"},  // a folder cannot be read
      {{dir / "missing", dir / "blank"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::machine_id_from(c.candidates), c.want);
  }
}

}  // namespace
}  // namespace corvane::keyring
