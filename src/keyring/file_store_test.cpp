/*
 * Exercises the store through its public methods and checks the bytes, file names and log lines it
 * leaves in a temporary folder. The computer's identifier is injected, so a second "computer" is
 * just another string. A restart is played by building a new FileStore on the same folder. The
 * helpers derive keys and seal files on their own, apart from the store's code, so a change of the
 * file format shows up as a failure here.
 */
#include "keyring/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/crypto.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace corvane::keyring {
namespace {

using corvane::testing::LogCapture;

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// The lambda holds its own copy of id, so it can outlive this call.
FileStore::MachineId machine(std::string id) {
  return [id] { return std::optional<std::string>(id); };
}

// Gives bare names, sorted because a directory iterator promises no order. A missing folder counts
// as empty.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives full paths, ready for read_file, unlike files_in.
std::vector<fs::path> unreadable_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& name : files_in(dir)) {
    if (name.string().rfind("secrets.dat.unreadable-", 0) == 0) out.push_back(dir / name);
  }
  return out;
}

// The file's key as any earlier version derived it; files written with it must stay readable.
std::string file_key(std::string_view machine_id, std::string_view salt) {
  // The labels are spelled out again here, so changing one in the store breaks these tests.
  return crypto::hkdf_sha256(std::string("corvane-secrets-key") + std::string(machine_id), salt,
                             "corvane-secrets-file");
}

// A secret file sealed around an arbitrary plaintext.
std::string sealed_file(std::string_view machine_id, std::string_view plain) {
  // Fixed salt and nonce will do, because the store reads both from the file. The header is 4 + 16
  // + 12 = 32 bytes, and its first 20, magic and salt, are the associated data.
  std::string salt(16, 's');
  std::string nonce(12, 'n');
  std::string out = "CVK1" + salt + nonce;
  out += crypto::seal(file_key(machine_id, salt), nonce, plain, out.substr(0, 20));
  return out;
}

// Checks both the identity of the error and its exact text, so rewording the message fails here
// too.
void expect_not_found(Store& store, const std::string& name) {
  try {
    store.get(name);
    ADD_FAILURE() << "found " << name;
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrSecretNotFound)) << e.what();
    EXPECT_STREQ(e.what(), "keyring: secret not found");
  }
}

// With neither file present load gives an empty map, and remove returns before saving because
// there is nothing to erase.
TEST(FileStore, FreshFolderAnswersNotFoundAndWritesNothing) {
  TempDir dir;
  FileStore store(dir.path(), machine("m1"));
  expect_not_found(store, "account:0123456789abcdef");
  EXPECT_NO_THROW(store.remove("account:0123456789abcdef"));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(FileStore, FileLayoutIsMagicSaltNonceAndSealedSortedJson) {
  TempDir dir;
  fs::path config = dir / "config" / "Corvane";
  FileStore store(config, machine("m1"));
  // Set in reverse order, so the sorted JSON expected below cannot come from the order of the
  // calls.
  store.set("offline-cache-key", std::string(64, 'a'));
  // Holds a double quote, which JSON must escape, and a two-byte UTF-8 character, which must stay
  // as raw bytes.
  store.set("account:1", "p\"w\xc3\xa9");

  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string data = read_file(store.path());
  // 32 bytes of header and 16 of tag are the least a sealed file can have; with fewer, the slices
  // below could run past the end.
  ASSERT_GE(data.size(), 48u);
  EXPECT_EQ(data.substr(0, 4), "CVK1");
  std::string_view file = data;
  // Salt at 4 to 19, nonce at 20 to 31, sealed data from 32 on, associated data 0 to 19.
  auto plain =
      crypto::open(file_key("m1", file.substr(4, 16)), file.substr(20, 12), file.substr(32), file.substr(0, 20));
  ASSERT_TRUE(plain.has_value());
  std::string expected = "{\"account:1\":\"p\\\"w\xc3\xa9\",\"offline-cache-key\":\"" + std::string(64, 'a') + "\"}";
  EXPECT_EQ(*plain, expected);
  // GCM ciphertext is as long as its plaintext, so only the header and the 16-byte tag are added.
  EXPECT_EQ(data.size(), 32 + expected.size() + 16);
  EXPECT_FALSE(fs::exists(store.path().string() + ".tmp"));
}

TEST(FileStore, ValuesSurviveReopeningAndChanges) {
  TempDir dir;
  {
    // This store is gone before the next one opens, so the values read later must come from the
    // disk.
    FileStore store(dir.path(), machine("m1"));
    store.set("a", "1");
    store.set("b", "2");
    store.set("a", "3");
    store.remove("b");
  }
  FileStore again(dir.path(), machine("m1"));
  EXPECT_EQ(again.get("a"), "3");
  expect_not_found(again, "b");
  EXPECT_EQ(again.name(), "Corvane (encrypted file, bound to this computer)");
}

TEST(FileStore, EverySaveUsesNewSaltAndNonce) {
  TempDir dir;
  FileStore store(dir.path(), machine("m1"));
  store.set("a", "secret");
  std::string first = read_file(store.path());
  store.set("a", "secret");
  std::string second = read_file(store.path());
  EXPECT_EQ(first.size(), second.size());
  // Bytes 4 to 19 are the salt and 20 to 31 the nonce. Both must differ although name and value
  // are the same.
  EXPECT_NE(first.substr(4, 16), second.substr(4, 16));
  EXPECT_NE(first.substr(20, 12), second.substr(20, 12));
  EXPECT_EQ(store.get("a"), "secret");
  // Putting the older file back shows that the store keeps no key or content in memory: it derives
  // the key again from the salt it finds.
  write_text(store.path(), first);
  EXPECT_EQ(store.get("a"), "secret");
}

TEST(FileStore, RemovingAnAbsentNameLeavesTheFileAlone) {
  TempDir dir;
  FileStore store(dir.path(), machine("m1"));
  store.set("a", "1");
  std::string before = read_file(store.path());
  store.remove("missing");
  // A save would have drawn a new salt, so equal bytes prove that none took place.
  EXPECT_EQ(read_file(store.path()), before);
}

// Every kind of unreadable file is moved aside whole, the store starts over
// empty, and the warning names the files without any secret.
TEST(FileStore, UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty) {
  const std::string secret = "hunter2-very-secret";
  std::string good;
  {
    TempDir d;
    FileStore s(d.path(), machine("m1"));
    s.set("account:1", secret);
    // The cases below are made from this one valid file: 32 bytes of header, 35 of sealed JSON and
    // 16 of tag, 83 in all.
    good = read_file(s.path());
  }
  // Flips the lowest bit of one byte in a copy. The offsets used below fall in different parts: 2
  // in the magic, 10 in the salt, 25 in the nonce and 40 in the ciphertext.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    std::string name;
    std::string content;
    std::string machine_id;
    std::string cause;
  };
  // The causes follow the order of the checks in load: size and magic, then authentication, then
  // the JSON. The sealed_file cases authenticate correctly and so reach the parser. In the last
  // one, {"a": takes five bytes, so the error is at byte 6, the first letter of the secret.
  const std::vector<Case> cases = {
      {"empty", "", "m1", "unknown file format"},
      {"header only, one byte short", good.substr(0, 31), "m1", "unknown file format"},
      {"other magic", "CVK2" + good.substr(4), "m1", "unknown file format"},
      {"magic byte changed", flip(2), "m1", "unknown file format"},
      {"salt byte changed", flip(10), "m1", "message authentication failed"},
      {"nonce byte changed", flip(25), "m1", "message authentication failed"},
      {"ciphertext byte changed", flip(40), "m1", "message authentication failed"},
      {"tag cut off", good.substr(0, good.size() - 16), "m1", "message authentication failed"},
      {"header without ciphertext", good.substr(0, 32), "m1", "message authentication failed"},
      {"oversized", good + std::string(4 << 20, 'x'), "m1", "message authentication failed"},
      {"written on another computer", good, "m2", "message authentication failed"},
      {"plaintext is a list", sealed_file("m1", "[\"" + secret + "\"]"), "m1", "json: not an object"},
      {"value is not a text", sealed_file("m1", "{\"a\":1}"), "m1", "json: value of \"a\" is not a text"},
      {"plaintext not JSON", sealed_file("m1", "{\"a\":" + secret + "}"), "m1", "json: syntax error at byte 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log(dir / "log.txt");
    fs::path config = dir / "config";
    FileStore store(config, machine(c.machine_id));
    write_text(store.path(), c.content);

    // The failed read looks like an absent secret to the caller; the move is seen only in the
    // folder and the log.
    expect_not_found(store, "account:1");

    EXPECT_FALSE(fs::exists(store.path()));
    auto moved = unreadable_copies(config);
    ASSERT_EQ(moved.size(), 1u);
    // The copy must hold the same bytes as before, so nothing is lost by the move.
    EXPECT_EQ(read_file(moved[0]), c.content);
    std::string logged = log.text();
    EXPECT_NE(logged.find("level=WARN msg=\"secret store cannot be decrypted (copied from another computer or "
                          "damaged); passwords will be asked again\" file=" +
                          store.path().string() + " \"moved to\"=" + moved[0].string() + " err=" + quote(c.cause)),
              std::string::npos)
        << logged;
    // Covers the cases where the parser stops right at the secret.
    EXPECT_EQ(logged.find(secret), std::string::npos);

    // The store starts over and keeps new secrets; the copy stays as it was.
    store.set("account:2", "new");
    // A second copy here would mean that the newly written file was itself found unreadable.
    EXPECT_EQ(store.get("account:2"), "new");
    EXPECT_EQ(unreadable_copies(config).size(), 1u);
  }
}

TEST(FileStore, UnreadableFileThatCannotBeMovedFailsEveryOperation) {
  TempDir dir;
  FileStore store(dir.path(), machine("m1"));
  write_text(store.path(), "garbage");
  // Occupy every name the file could be moved to around now with non-empty folders.
  std::time_t now = std::time(nullptr);
  // Takes 125 names, from five seconds ago to 119 seconds ahead, so a slow run still meets an
  // occupied one. A file cannot be renamed onto a folder, so load has to throw.
  for (std::time_t t = now - 5; t < now + 120; ++t) {
    write_text(store.path().string() + ".unreadable-" + std::to_string(t) + "/x", "x");
  }
  try {
    store.get("a");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "keyring: unreadable secret store " + store.path().string() + ": unknown file format");
    // An unreadable store must not pass for an absent secret.
    EXPECT_FALSE(is(e, ErrSecretNotFound));
  }
  // set calls load first and fails there, before save could replace the file.
  EXPECT_THROW(store.set("a", "1"), Error);
  EXPECT_EQ(read_file(store.path()), "garbage");
}

TEST(FileStore, WithoutAMachineIdentifierNothingIsTouched) {
  TempDir dir;
  std::string existing;
  {
    FileStore s(dir.path(), machine("m1"));
    s.set("a", "1");
    existing = read_file(s.path());
  }
  // An empty optional makes machine() throw.
  FileStore::MachineId none = [] { return std::optional<std::string>(); };
  FileStore store(dir.path(), none);
  EXPECT_THROW(store.get("a"), Error);
  EXPECT_THROW(store.set("b", "2"), Error);
  EXPECT_THROW(store.remove("a"), Error);
  try {
    store.get("a");
  } catch (const Error& e) {
    EXPECT_FALSE(is(e, ErrSecretNotFound));
  }
  EXPECT_EQ(read_file(store.path()), existing);
  // No moved copy either: the readable file of m1 must not be taken for a damaged one.
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"secrets.dat"});

  // A damaged file is not moved aside either: that needs the identifier first.
  write_text(store.path(), "CVK1");
  // Four bytes are too short for the header and would normally be moved aside, but load asks for
  // the identifier before it looks at the format.
  EXPECT_THROW(store.get("a"), Error);
  EXPECT_EQ(read_file(store.path()), "CVK1");

  TempDir fresh;
  FileStore empty(fresh.path(), none);
  // With no file in the folder, load returns an empty map without asking for the identifier. The
  // failure comes from save, which derives the key before it creates anything.
  EXPECT_THROW(empty.set("a", "1"), Error);
  EXPECT_TRUE(files_in(fresh.path()).empty());
}

TEST(FileStore, LegacyPlainFileIsImportedOnceAndDeleted) {
  TempDir dir;
  write_text(dir / "secrets.json", R"({"account:1":"pw1","account-smtp:1":"pw2"})");
  {
    FileStore store(dir.path(), machine("m1"));
    // The first get runs the import: it writes secrets.dat, deletes the plain file and answers
    // from the imported map.
    EXPECT_EQ(store.get("account-smtp:1"), "pw2");
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"secrets.dat"});
  FileStore again(dir.path(), machine("m1"));
  EXPECT_EQ(again.get("account:1"), "pw1");

  // Once "secrets.dat" exists, a new plain file is ignored and left alone.
  write_text(dir / "secrets.json", R"({"account:9":"pw9"})");
  // This store made its one check for a leftover at the get above, so it does not look at the new
  // file. A store built after this would delete it at its first load.
  expect_not_found(again, "account:9");
  EXPECT_TRUE(fs::exists(dir / "secrets.json"));
}

// A plain file that outlives its import (here a folder of that name, which no
// one can delete while it holds something) is tried again at every start and
// named in the log until it is gone.
TEST(FileStore, PlainFileLeftBehindIsDeletedAtALaterStart) {
  TempDir dir;
  {
    write_text(dir / "secrets.json", R"({"account:1":"pw1"})");
    FileStore store(dir.path(), machine("m1"));
    EXPECT_EQ(store.get("account:1"), "pw1");
  }
  // Makes secrets.json a folder with a file inside, which remove refuses to delete.
  write_text(dir / "secrets.json" / "pw", "pw1");
  // Each round stands for one start. It reads twice, so a second warning from the same store would
  // show up in the log.
  for (int start = 0; start < 2; ++start) {
    LogCapture log(dir / "log.txt");
    FileStore store(dir.path(), machine("m1"));
    EXPECT_EQ(store.get("account:1"), "pw1");
    EXPECT_EQ(store.get("account:1"), "pw1");
    std::string logged = log.text();
    const std::string warning = "plain secret file could not be deleted; it still holds secrets in the clear";
    size_t at = logged.find(warning);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << "once per start: " << logged;
    EXPECT_NE(logged.find((dir / "secrets.json").string()), std::string::npos) << logged;
    EXPECT_TRUE(fs::exists(dir / "secrets.json"));
  }
  // Once emptied, the folder can be deleted, since std::filesystem::remove also takes empty
  // folders.
  fs::remove(dir / "secrets.json" / "pw");
  {
    LogCapture log(dir / "log.txt");
    FileStore store(dir.path(), machine("m1"));
    EXPECT_EQ(store.get("account:1"), "pw1");
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
    EXPECT_NE(log.text().find("plain secret file deleted"), std::string::npos) << log.text();
  }
}

TEST(FileStore, CorruptLegacyFileFailsAndStays) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Positions count from 1. In the second case the brace, the quoted name, the colon and the space
  // take 14 bytes, so the parser stops at byte 15, the first letter of the value. The messages
  // name the position or the entry, not the value.
  const std::vector<Case> cases = {
      {"", "keyring: corrupt secrets file: json: syntax error at byte 1"},
      {R"({"account:1": secret-pw})", "keyring: corrupt secrets file: json: syntax error at byte 15"},
      {R"(["secret-pw"])", "keyring: corrupt secrets file: json: not an object"},
      {R"({"account:1": 5})", "keyring: corrupt secrets file: json: value of \"account:1\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    write_text(dir / "secrets.json", c.content);
    FileStore store(dir.path(), machine("m1"));
    // Reading and writing must fail alike, since set loads before it saves; otherwise a new
    // secrets.dat would hide the plain file.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) {
          store.get("account:1");
        } else {
          store.set("account:2", "x");
        }
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    // Nothing is moved aside here, unlike an unreadable secrets.dat, and no secrets.dat appears
    // because the import throws before it saves.
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"secrets.json"});
    EXPECT_EQ(read_file(dir / "secrets.json"), c.content);
  }
}

// Each set rewrites the whole file, so without one lock around load and save a thread would write
// back a map that lacks the names another has just added.
TEST(FileStore, ConcurrentChangesAreAllKept) {
  TempDir dir;
  FileStore store(dir.path(), machine("m1"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The threads use separate names: thread 2 with i = 3 writes "account:23" with the value
      // "3", which the last loop expects as 23 % 10.
      for (int i = 0; i < 10; ++i) store.set("account:" + std::to_string(t * 10 + i), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  for (int n = 0; n < 40; ++n) EXPECT_EQ(store.get("account:" + std::to_string(n)), std::to_string(n % 10));
}

}  // namespace
}  // namespace corvane::keyring
