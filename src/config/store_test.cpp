/*
 * Runs the store on real files in temporary folders, mostly comparing what it writes byte for
 * byte, then checks how dir chooses the configuration folder. Two sample accounts and one golden
 * text serve several tests: fill makes the changes that must produce that text, and the corruption
 * test cuts it in half. Many tests force a save with set_prefs({}), which changes no preference
 * but rewrites the file. Tests that look at type fields read from a file register the record rules
 * first, because reading drops keys that no registered type claims.
 */
#include "config/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "config/account_part.h"
#include "support/record_rules.h"
#include "support/temp_dir.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::TempDir;
using ::corvane::testing::write_text;

// Returns the text of the Error that f throws, or an empty string when it throws nothing. Any
// other exception passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// Sorted because a directory iterator gives no fixed order. Subfolders are listed by name but not
// entered.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the permission bits, without the file type. If stat fails, the expectation records it
// and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Restores in reverse, so that a name set twice ends with its first value. With HOME=/a set to
  // /b and then /c, the saved values are /a and /b; /b is put back first and /a last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // A nullopt value unsets the variable, which is not the same as setting it to an empty string.
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer that getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // In order of the set calls; nullopt marks a variable that was not set before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An account with a fixed id, so that the saved text is predictable. The bearer and WebDAV fields
// stay empty, which shows in the golden text that they are left out.
Account imap_account() {
  Account a;
  a.id = "0123456789abcdef";
  a.type = "imap";
  a.name = "Work";
  a.email = "ann@example.org";
  a.display_name = "Ann Example";
  a.username = "ann";
  config::write_part(a, imapacct::RecordPart{.imap_host = "imap.example.org",
                                             .imap_port = 993,
                                             .imap_security = "tls",
                                             .smtp_host = "smtp.example.org",
                                             .smtp_port = 587,
                                             .smtp_security = "starttls"});
  a.dav_url = "https://dav.example.org/";
  // Gives the "tls" object a member; the other sample account leaves its options at their defaults
  // and is written with "tls": {}.
  a.tls.pinned_sha256 = "AB:CD";
  mail::Identity id{};
  id.id = "default";
  id.name = "Ann Example";
  id.email = "ann@example.org";
  a.identities = {id};
  return a;
}

// Leaves display_name empty on purpose: the shared head fields are written even when empty, so the
// file has "displayName": "". The empty name of the shared calendar, in contrast, is omitted.
Account exchange_account() {
  Account a;
  a.id = "fedcba9876543210";
  a.type = "exchange";
  a.name = "Office";
  a.email = "bob@contoso.com";
  a.username = "bob@contoso.com";
  config::write_part(a, exchange::RecordPart{.exchange_protocol = "ews",
                                             .ms_tenant = "contoso.com",
                                             .shared_mailboxes = {{"team@contoso.com", "Team"}},
                                             .shared_calendars = {{"room@contoso.com", ""}}});
  return a;
}

// The exact bytes expected after fill, with two-space indentation and no newline at the end. The
// type's own keys stand between "username" and the shared tail such as "davUrl". Preferences and
// plug-ins come sorted by name because they live in a std::map, while the "layout" value keeps its
// own order, "z" before "a".
constexpr std::string_view kGolden = R"({
  "version": 1,
  "accounts": [
    {
      "id": "0123456789abcdef",
      "type": "imap",
      "name": "Work",
      "email": "ann@example.org",
      "displayName": "Ann Example",
      "username": "ann",
      "imapHost": "imap.example.org",
      "imapPort": 993,
      "imapSecurity": "tls",
      "smtpHost": "smtp.example.org",
      "smtpPort": 587,
      "smtpSecurity": "starttls",
      "davUrl": "https://dav.example.org/",
      "tls": {
        "pinnedSha256": "AB:CD"
      },
      "identities": [
        {
          "id": "default",
          "name": "Ann Example",
          "email": "ann@example.org",
          "mayDelete": false
        }
      ]
    },
    {
      "id": "fedcba9876543210",
      "type": "exchange",
      "name": "Office",
      "email": "bob@contoso.com",
      "displayName": "",
      "username": "bob@contoso.com",
      "exchangeProtocol": "ews",
      "msTenant": "contoso.com",
      "sharedMailboxes": [
        {
          "email": "team@contoso.com",
          "name": "Team"
        }
      ],
      "sharedCalendars": [
        {
          "email": "room@contoso.com"
        }
      ],
      "tls": {}
    }
  ],
  "prefs": {
    "density": "compact",
    "language": "de",
    "layout": {
      "z": 1.5,
      "a": [
        true,
        null
      ]
    },
    "offlineCacheMB": 800
  },
  "plugins": {
    "com.example.a": {
      "enabled": true,
      "permissions": [
        "mail.read",
        "network:api.example.com"
      ]
    },
    "com.example.b": {
      "enabled": false
    }
  }
})";

// Makes its changes out of name order, so the sorted golden text does not come from the order of
// the calls. Each call saves, so the final text is reached through eight rewrites.
void fill(Store& s) {
  s.put_account(imap_account());
  s.put_account(exchange_account());
  s.set_prefs({{"offlineCacheMB", 800},
               {"language", "de"},
               {"layout", json::parse(R"({"z": 1.5, "a": [true, null]})")},
               {"density", "compact"}});
  // The second call for this plug-in must replace the first entirely: the golden text shows it
  // disabled and without "files.read".
  s.set_plugin("com.example.b", true, {"files.read"});
  s.set_plugin("com.example.b", false, {});
  s.set_plugin("com.example.a", true, {"mail.read", "network:api.example.com"});
  // Added and then deleted, so it must leave no trace in the file.
  s.set_plugin("com.example.gone", true, {"process"});
  s.delete_plugin("com.example.gone");
}

TEST(ConfigStore, WritesTheDocumentAndReadsItBack) {
  ::corvane::testing::register_record_rules();  // config.json holds their fields
  TempDir tmp;
  auto store = open(tmp.path());
  fill(*store);

  fs::path file = tmp / "config.json";
  EXPECT_EQ(read_file(file), kGolden);
  EXPECT_EQ(mode_of(file), 0600u);
  // The listing also proves that the temporary file of the atomic write is gone after a successful
  // save.
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"config.json"});

  // A second store on the same folder while the first is still alive. This works here because the
  // first one makes no further change, which would write its own document over the file.
  auto again = open(tmp.path());
  EXPECT_EQ(json::encode(again->accounts(), 2), json::encode(store->accounts(), 2));
  EXPECT_EQ(json::encode(again->prefs()), json::encode(store->prefs()));
  EXPECT_EQ(again->plugins(), store->plugins());
  EXPECT_EQ(again->dir_path(), tmp.path());
  // Saving what was read gives the same bytes.
  again->set_prefs({});
  EXPECT_EQ(read_file(file), kGolden);
}

// Each type's fields come from its own part of the record; a stored file
// with every type's keys is written back byte for byte.
TEST(ConfigStore, EveryTypesKeysReadAndWriteUnchanged) {
  ::corvane::testing::register_record_rules();
  // Already in the form the store writes: fields in record order, empty optional ones left out.
  // "authType" follows "jmapUrl" because it belongs to the shared tail, and "prefs" appears though
  // empty, while "plugins" does not.
  const std::string file = R"({
  "version": 1,
  "accounts": [
    {
      "id": "0000000000000001",
      "type": "imap",
      "name": "Work",
      "email": "ann@example.org",
      "displayName": "Ann",
      "username": "ann",
      "imapHost": "imap.example.org",
      "imapPort": 143,
      "imapSecurity": "starttls",
      "smtpHost": "smtp.example.org",
      "smtpPort": 2525,
      "smtpSecurity": "none",
      "smtpUsername": "ann-smtp",
      "davUrl": "https://dav.example.org/",
      "webdavUrl": "https://files.example.org/",
      "webdavUsername": "ann-files",
      "tls": {}
    },
    {
      "id": "0000000000000002",
      "type": "jmap",
      "name": "Home",
      "email": "ann@home.example",
      "displayName": "",
      "username": "ann@home.example",
      "jmapUrl": "https://jmap.home.example/.well-known/jmap",
      "authType": "bearer",
      "webdavUrl": "https://files.home.example/",
      "tls": {}
    },
    {
      "id": "0000000000000003",
      "type": "exchange",
      "name": "Office",
      "email": "bob@contoso.com",
      "displayName": "",
      "username": "bob@contoso.com",
      "exchangeProtocol": "graph",
      "msTenant": "contoso.onmicrosoft.com",
      "msClientId": "0f1e2d3c-4b5a-6978-8a9b-abcdef012345",
      "sharedMailboxes": [
        {
          "email": "team@contoso.com",
          "name": "Team"
        }
      ],
      "sharedCalendars": [
        {
          "email": "room@contoso.com"
        }
      ],
      "tls": {}
    },
    {
      "id": "0000000000000004",
      "type": "dav",
      "name": "Files",
      "email": "",
      "displayName": "",
      "username": "carol",
      "davUrl": "https://dav.example.net/",
      "webdavUrl": "https://dav.example.net/files/",
      "webdavUsername": "carol-files",
      "tls": {}
    }
  ],
  "prefs": {}
})";
  TempDir tmp;
  write_text(tmp / "config.json", file);
  auto store = open(tmp.path());
  // No preference changes, but the save encodes the whole document again, so a lost or moved key
  // would show in the comparison.
  store->set_prefs({});
  EXPECT_EQ(read_file(tmp / "config.json"), file);
  // Each backend reads its own fields from the record.
  const auto accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(read_part<imapacct::RecordPart>(accounts[0]).smtp_username, "ann-smtp");
  EXPECT_EQ(read_part<jmapmail::RecordPart>(accounts[1]).jmap_url, "https://jmap.home.example/.well-known/jmap");
  EXPECT_EQ(read_part<exchange::RecordPart>(accounts[2]).shared_calendars,
            (std::vector<exchange::SharedMailbox>{{"room@contoso.com", ""}}));
  // This record holds only shared keys, which do not enter the part, and the other types' readers
  // add nothing for keys that are absent.
  EXPECT_EQ(accounts[3].part.json(), Json::object());
}

TEST(ConfigStore, NoFileGivesDefaultsAndWritesNothing) {
  TempDir tmp;
  // Two missing levels, to show that the parent folders open creates are private as well.
  fs::path dir = tmp / "a" / "b";
  auto store = open(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_TRUE(store->prefs().empty());
  EXPECT_TRUE(store->plugins().empty());
  EXPECT_FALSE(store->account("").has_value());
  // Opening creates the folder but no file; the first save does that.
  EXPECT_TRUE(listing(dir).empty());

  store->set_prefs({});
  // The three empty collections are written in three ways: the account list as null, preferences
  // as {} because of empty_as_value, and plug-ins not at all because of omit_empty.
  EXPECT_EQ(read_file(dir / "config.json"), "{\n  \"version\": 1,\n  \"accounts\": null,\n  \"prefs\": {}\n}");
}

TEST(ConfigStore, ReadsLeniently) {
  ::corvane::testing::register_record_rules();  // config.json holds their fields
  struct Case {
    std::string label;
    std::string file;
    std::string rewritten;  // the file after one save
  };
  // In the first row "IMAPPORT" belongs to another type than "dav" but is kept, because every
  // registered type reads its keys from the record; "extra" belongs to none and is dropped. Names
  // of preferences keep their case. The second row shows that a null preference in the file
  // survives loading, though set_prefs would treat null as a removal.
  const std::vector<Case> cases = {
      {"keys in any case, unknown keys ignored, version kept",
       R"({"VERSION": 3, "Accounts": [{"ID": "x1", "Type": "dav", "IMAPPORT": 7, "extra": 1}],)"
       R"( "PREFS": {"Mixed": "kept exactly"}, "other": [1]})",
       "{\n  \"version\": 3,\n  \"accounts\": [\n    {\n      \"id\": \"x1\",\n      \"type\": \"dav\",\n"
       "      \"name\": \"\",\n      \"email\": \"\",\n      \"displayName\": \"\",\n      \"username\": \"\",\n"
       "      \"imapPort\": 7,\n      \"tls\": {}\n    }\n  ],\n  \"prefs\": {\n    \"Mixed\": \"kept exactly\"\n  "
       "}\n}"},
      {"null members and a stored null preference",
       R"({"version": null, "accounts": null, "prefs": {"a": null}, "plugins": null})",
       "{\n  \"version\": 1,\n  \"accounts\": null,\n  \"prefs\": {\n    \"a\": null\n  }\n}"},
      {"absent prefs become an empty map", R"({"accounts": []})",
       "{\n  \"version\": 1,\n  \"accounts\": null,\n  \"prefs\": {}\n}"},
      {"a null document", "null", "{\n  \"version\": 1,\n  \"accounts\": null,\n  \"prefs\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    write_text(tmp / "config.json", c.file);
    auto store = open(tmp.path());
    // Forces the save whose result is compared; opening alone leaves the file as it was.
    store->set_prefs({});
    EXPECT_EQ(read_file(tmp / "config.json"), c.rewritten);
  }
}

TEST(ConfigStore, CorruptFileIsMovedAsideAndFailsTheOpen) {
  ::corvane::testing::register_record_rules();  // config.json holds their fields
  std::string full(kGolden);
  // Some of these fail in the parser, such as the truncated text and the trailing word, and others
  // while decoding, such as the wrong types. The "imapPort" row depends on the registered record
  // rules: without a type that reads the key it would be ignored and the file would load.
  const std::vector<std::string> files = {
      full.substr(0, full.size() / 2),  // truncated
      "",                               // empty
      "[]",                             // not an object
      R"({"version": "one"})",          // wrong type
      R"({"accounts": [{"imapPort": "993"}]})",
      R"({"prefs": [1]})",
      R"({"plugins": {"p": {"enabled": "yes"}}})",
      "{} trailing",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    TempDir tmp;
    fs::path file = tmp / "config.json";
    write_text(file, text);
    // An older broken file is already there, to show that the newly damaged one takes its place.
    write_text(tmp / "config.json.broken", "an older broken file");
    std::string err = error_of([&] { open(tmp.path()); });
    // Only the start is compared, as the rest depends on the fault; the size check below makes
    // sure that some detail follows.
    std::string prefix = "config file is corrupt (moved to " + file.string() + ".broken): json: ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_GT(err.size(), prefix.size());
    // With the damaged file moved away, a later open would find no file and start with a new
    // document.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(tmp / "config.json.broken"), text);
  }
}

TEST(ConfigStore, ReadAndCreateFailures) {
  TempDir tmp;
  // A folder under the file's name makes the read fail. That is not corruption, so nothing may be
  // renamed, as the two checks after it confirm.
  fs::create_directory(tmp / "config.json");
  EXPECT_EQ(error_of([&] { open(tmp.path()); }),
            "read config: read " + (tmp / "config.json").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(tmp / "config.json"));
  EXPECT_FALSE(fs::exists(tmp / "config.json.broken"));

  // A plain file in the middle of the path stops the folder from being created, so open fails
  // before it looks for a configuration file.
  write_text(tmp / "plain", "x");
  EXPECT_EQ(error_of([&] { open(tmp / "plain" / "cfg"); }),
            "create config directory: mkdir " + (tmp / "plain" / "cfg").string() + ": not a directory");
}

TEST(ConfigStore, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> block;  // makes the next save fail
    std::function<std::string(const fs::path&)> error;
  };
  // The two rows fail at different steps. A folder under the temporary name stops the write before
  // any rename, and the error gets the "write config:" prefix; a failed rename is passed on
  // without it.
  const std::vector<Case> cases = {
      {"temporary file cannot be written", [](const fs::path& dir) { fs::create_directory(dir / "config.json.tmp"); },
       [](const fs::path& dir) {
         return "write config: open " + (dir / "config.json.tmp").string() + ": is a directory";
       }},
      {"rename fails",
       [](const fs::path& dir) {
         // A file cannot be renamed onto a folder, so the temporary file is written in full and
         // only the last step fails.
         fs::remove(dir / "config.json");
         fs::create_directory(dir / "config.json");
         write_text(dir / "config.json" / "keep", "x");
       },
       [](const fs::path& dir) {
         return "rename " + (dir / "config.json.tmp").string() + " " + (dir / "config.json").string() +
                ": is a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    auto store = open(tmp.path());
    store->put_account(imap_account());
    std::string before = read_file(tmp / "config.json");
    c.block(tmp.path());

    EXPECT_EQ(error_of([&] { store->put_account(exchange_account()); }), c.error(tmp.path()));
    // The edit was made before the failed save and is not undone, so both accounts are present in
    // memory.
    ASSERT_EQ(store->accounts().size(), 2u);
    EXPECT_TRUE(store->account("fedcba9876543210").has_value());
    // In the rename row the old file was replaced by a folder, so there is no former content to
    // compare.
    if (fs::is_regular_file(tmp / "config.json")) {
      EXPECT_EQ(read_file(tmp / "config.json"), before);
    }

    // Once the way is clear, the next save writes the change that failed.
    fs::remove_all(tmp / "config.json.tmp");
    // Removes the old file as well, so that both accounts reread below can only have come from the
    // store's memory.
    fs::remove_all(tmp / "config.json");
    store->set_prefs({});
    auto reread = open(tmp.path());
    EXPECT_EQ(reread->accounts().size(), 2u);
  }
}

TEST(ConfigStore, PutAndDeleteAccounts) {
  TempDir tmp;
  auto store = open(tmp.path());

  Account fresh = exchange_account();
  // An empty id asks put_account for a new one. Only the stored copy receives it, so the test
  // reads it back from the list.
  fresh.id.clear();
  store->put_account(fresh);
  store->put_account(imap_account());
  auto list = store->accounts();
  ASSERT_EQ(list.size(), 2u);
  const std::string new_id_given = list[0].id;
  EXPECT_EQ(new_id_given.size(), 16u);
  EXPECT_EQ(new_id_given.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Replacing keeps the position.
  Account changed = imap_account();
  changed.name = "Renamed";
  Account other = imap_account();
  other.id = "1111111111111111";
  // Appended before the replacement, so the list is new id, 0123456789abcdef, 1111111111111111.
  // The changed account must then stay in the middle and not move to the end.
  store->put_account(other);
  store->put_account(changed);
  list = store->accounts();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, new_id_given);
  EXPECT_EQ(list[1].name, "Renamed");
  EXPECT_EQ(list[2].id, "1111111111111111");
  ASSERT_TRUE(store->account("0123456789abcdef").has_value());
  EXPECT_EQ(store->account("0123456789abcdef")->name, "Renamed");
  // Ids are compared exactly, so the same digits in upper case find nothing.
  EXPECT_FALSE(store->account("0123456789ABCDEF").has_value());

  store->delete_account("0123456789abcdef");
  list = store->accounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, new_id_given);
  EXPECT_EQ(list[1].id, "1111111111111111");

  // An unknown id still rewrites the file, so another program's edit is overwritten.
  std::string saved = read_file(tmp / "config.json");
  write_text(tmp / "config.json", "changed behind our back");
  store->delete_account("no-such-id");
  EXPECT_EQ(read_file(tmp / "config.json"), saved);
  EXPECT_EQ(store->accounts().size(), 2u);
}

TEST(ConfigStore, SetPrefsMerges) {
  TempDir tmp;
  auto store = open(tmp.path());
  // The starting values for the merge; "c" is not named in the second call and must stay.
  store->set_prefs({{"a", "x"}, {"c", json::parse("[1,2]")}, {"d", 1}, {"e", false}});
  Json discarded(Json::value_t::discarded);
  // Null removes "a" and the discarded value removes "d", "b" is added, and "e" changes from false
  // to an empty string, which is a value like any other. Removing "missing", which was not there,
  // has no effect.
  store->set_prefs({{"a", nullptr}, {"b", 5}, {"d", discarded}, {"e", ""}, {"missing", nullptr}});

  auto prefs = store->prefs();
  EXPECT_EQ(json::dump(json::to_json(prefs)), R"({"b":5,"c":[1,2],"e":""})");
  // Reads the file again, to show that the removals reached the disk and not just the memory.
  auto reread = open(tmp.path());
  EXPECT_EQ(json::dump(json::to_json(reread->prefs())), R"({"b":5,"c":[1,2],"e":""})");
}

TEST(ConfigStore, ConcurrentChangesAreAllKept) {
  TempDir tmp;
  auto store = open(tmp.path());
  std::vector<std::thread> threads;
  // Four threads add ten accounts each, so 40 must remain. The accounts have no id, so each gets
  // its own and none replaces another.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        Account a;
        a.type = "dav";
        a.name = std::to_string(t) + "/" + std::to_string(i);
        store->put_account(a);
        // Each thread writes only its own name, so the last value is 9 for each, however the
        // threads interleave.
        store->set_prefs({{"p" + std::to_string(t), i}});
        (void)store->accounts();
      }
    });
  }
  // Joined before the checks, since the threads use the store by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->accounts().size(), 40u);
  auto reread = open(tmp.path());
  EXPECT_EQ(reread->accounts().size(), 40u);
  EXPECT_EQ(json::dump(json::to_json(reread->prefs())), R"({"p0":9,"p1":9,"p2":9,"p3":9})");
}

struct DirCase {
  std::string label;
  // Here nullopt leaves the variable unset and "" sets it to empty; dir must treat both as not
  // given.
  std::optional<std::string> corvane, fenwix, xdg, home;  // "@" stands for the temporary folder
  std::function<void(const fs::path&)> prepare;
  // Each row fills either this or error, not both.
  std::string want;   // "@" stands for the temporary folder
  std::string error;  // "@" likewise
};

// Each search starts again from the front, so every "@" is replaced; the folder's own path must
// not contain one.
std::string expand(std::string s, const fs::path& tmp) {
  for (size_t pos; (pos = s.find('@')) != std::string::npos;) s.replace(pos, 1, tmp.string());
  return s;
}

TEST(ConfigDir, EnvironmentAndUserFolder) {
  auto none = [](const fs::path&) {};
  // The first rows follow the order of precedence: own variable, former variable, XDG folder, home
  // folder. The first value holds ".." and is relative, to show that it comes back without being
  // normalised or made absolute. The last rows cover the move of the former folder.
  const std::vector<DirCase> cases = {
      {"own variable, returned unchanged", "rel/../cfg", "/elsewhere", "@/x", "@", none, "rel/../cfg", ""},
      {"former variable when the own one is empty", "", "@/old", std::nullopt, "@", none, "@/old", ""},
      {"former variable alone", std::nullopt, "@/old", std::nullopt, std::nullopt, none, "@/old", ""},
      {"XDG folder", std::nullopt, std::nullopt, "@/xdg", "@/home", none, "@/xdg/Corvane", ""},
      {"relative XDG folder is ignored", std::nullopt, std::nullopt, "xdg", "@/home", none, "@/home/.config/Corvane",
       ""},
      {"home folder", "", "", "", "@/home", none, "@/home/.config/Corvane", ""},
      {"no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, none, "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"former folder is moved", std::nullopt, std::nullopt, "@", std::nullopt,
       [](const fs::path& t) { write_text(t / "Fenwix" / "config.json", "{}"); }, "@/Corvane", ""},
      {"former folder stays when the new one exists", std::nullopt, std::nullopt, "@", std::nullopt,
       [](const fs::path& t) {
         write_text(t / "Fenwix" / "config.json", "{}");
         // With both folders present neither is touched, so the former one keeps its file and the
         // new one is returned.
         fs::create_directory(t / "Corvane");
       },
       "@/Corvane", ""},
      {"former name that is not a folder is left alone", std::nullopt, std::nullopt, "@", std::nullopt,
       [](const fs::path& t) { write_text(t / "Fenwix", "file"); }, "@/Corvane", ""},
      {"failed move", std::nullopt, std::nullopt, "@", std::nullopt,
       [](const fs::path& t) {
         fs::create_directory(t / "Fenwix");
         // dir takes the dangling link for a missing folder and tries the move, but a folder
         // cannot be renamed onto something that is not a folder.
         fs::create_symlink(t / "nowhere", t / "Corvane");  // missing to stat, in the way of a rename
       },
       "", "move configuration from @/Fenwix to @/Corvane: rename @/Fenwix @/Corvane: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    c.prepare(tmp.path());
    // Created anew for each row, so the variables are back to their old values before the next row
    // starts.
    ScopedEnv env;
    auto value = [&](const std::optional<std::string>& v) {
      return v ? std::optional<std::string>(expand(*v, tmp.path())) : std::nullopt;
    };
    // All four variables are set or unset in every row, so the environment of whoever runs the
    // tests has no influence.
    env.set("CORVANE_CONFIG_DIR", value(c.corvane));
    env.set("FENWIX_CONFIG_DIR", value(c.fenwix));
    env.set("XDG_CONFIG_HOME", value(c.xdg));
    env.set("HOME", value(c.home));

    std::string got, err;
    try {
      got = dir().string();
    } catch (const Error& e) {
      err = e.text();
    }
    EXPECT_EQ(err, expand(c.error, tmp.path()));
    // When dir throws, got is never assigned and must still be empty.
    EXPECT_EQ(got, c.error.empty() ? expand(c.want, tmp.path()) : "");
  }
}

TEST(ConfigDir, FormerFolderMovesWithItsContentAndNothingIsCreated) {
  TempDir tmp;
  ScopedEnv env;
  env.set("CORVANE_CONFIG_DIR", std::nullopt);
  env.set("FENWIX_CONFIG_DIR", std::nullopt);
  env.set("XDG_CONFIG_HOME", tmp.path().string());

  EXPECT_EQ(dir(), tmp / "Corvane");
  // dir only names the folder; creating it is left to open.
  EXPECT_FALSE(fs::exists(tmp / "Corvane"));

  write_text(tmp / "Fenwix" / "config.json", "{\"version\": 1}");
  write_text(tmp / "Fenwix" / "cache" / "a", "entry");
  // The same call now finds the former folder and moves it. The disk is looked at on each call, so
  // the earlier answer does not stand in the way.
  EXPECT_EQ(dir(), tmp / "Corvane");
  EXPECT_FALSE(fs::exists(tmp / "Fenwix"));
  EXPECT_EQ(read_file(tmp / "Corvane" / "config.json"), "{\"version\": 1}");
  // The nested entry shows that the whole tree moved, not just the configuration file.
  EXPECT_EQ(read_file(tmp / "Corvane" / "cache" / "a"), "entry");
}

}  // namespace
}  // namespace corvane::config
