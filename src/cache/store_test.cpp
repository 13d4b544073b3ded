/*
 * Exercises real stores in temporary folders and checks them from two sides: through the store's
 * own calls, and by looking at the files directly for path, length, inode, time and permissions.
 * Helpers compute the expected values independently of the store, so that its digest paths and
 * byte counter can be compared with what is on disk. Time is mostly faked by setting file times.
 * Reopening a folder stands for a restart: the byte counter is rebuilt from the files, while
 * entries must still decrypt under the same key.
 */
#include "cache/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "cache/store_json.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace corvane::cache {
namespace {

using corvane::testing::LogCapture;

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// 32 bytes, the one length open accepts. Tests that reopen a folder pass it again, because another
// key would turn the entries into undecryptable ones.
const std::string kKey(32, 'k');

// Computed here with OpenSSL rather than taken from entry_path, so that the path test has a second
// source to compare with.
std::string sha256_hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d), n));
}

// Every file below dir that is not a folder, relative to dir.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// The sum that Store::size() is compared with. Moved-aside entries are left out by default because
// the store does not count them; other stray files are included, so a leftover shows up as a
// difference.
std::int64_t bytes_below(const fs::path& dir, bool skip_rejected = true) {
  std::int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    // Looks at the first component of the relative path: "rejected/x" is skipped, "ab/x" is
    // counted.
    if (skip_rejected && fs::relative(e.path(), dir).begin()->string() == "rejected") continue;
    total += static_cast<std::int64_t>(e.file_size());
  }
  return total;
}

// Sets access and modification time to a whole second, which lets a test choose the eviction order
// without waiting.
void set_mtime(const fs::path& path, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The zeroed struct makes a failed stat come back as 0, which fails a comparison with the current
// time instead of giving a random result.
std::time_t mtime(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// A record with text, a list and a number, for round trips through JSON. Because id is text, a
// document with a number there does not fit.
struct Item {
  std::string id;
  std::vector<std::string> tags;
  std::int64_t size = 0;
};
CORVANE_JSON_RECORD(Item, json::field("id", &Item::id), json::field("tags", &Item::tags, json::omit_empty),
                    json::field("size", &Item::size))

TEST(CacheStore, OpenChecksKeyAndFolder) {
  TempDir dir;
  // Empty, two short lengths and one byte too many: 31 and 33 pin the rule to exactly 32.
  for (size_t n : {0u, 16u, 31u, 33u}) {
    try {
      Store::open(dir / "s", std::string(n, 'k'), 1000);
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "cache: invalid key length");
    }
  }
  // The key is checked before the folder is created, so a refused open leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir / "s"));

  write_text(dir / "file", "x");
  try {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    Store::open(dir / "file" / "s", kKey, 1000);
    ADD_FAILURE();
  } catch (const Error& e) {
    // Only the start of the message is compared, since the text after the path comes from the
    // system; rfind with position 0 is a starts-with test.
    EXPECT_EQ(std::string(e.what()).rfind("cache: create " + (dir / "file" / "s").string() + ": ", 0), 0u) << e.what();
  }

  // Both levels are absent beforehand, so open has to create the parent as well, and the store
  // folder must be accessible to its owner alone.
  auto store = Store::open(dir / "a" / "b", kKey, 1000);
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(store->size(), 0);
  EXPECT_EQ(new_key().size(), 32u);
  EXPECT_NE(new_key(), new_key());
}

// Whatever the key text, its entry lies at <folder>/<h[0:2]>/<h>.
TEST(CacheStore, EntriesLieAtTheDigestOfTheirKey) {
  TempDir dir;
  auto store = Store::open(dir / "s", kKey, 1 << 30);
  // Keys that would be trouble as file names: empty, climbing out of the folder, holding a NUL,
  // absolute, far longer than a file name may be, and not valid UTF-8. The explicit length 7 keeps
  // the part after the NUL.
  const std::vector<std::string> keys = {
      "list:0123456789abcdef01234567", "",          "../../../etc/passwd",   "a/b/../c",
      std::string("nul\0key", 7),      "/absolute", std::string(10000, 'x'), "item:\xff\xfe",
  };
  std::int64_t expected_size = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(quote(key.substr(0, 40)));
    Item item{"id-" + std::to_string(key.size()), {"a", "b"}, static_cast<std::int64_t>(key.size())};
    store->put(key, item);
    std::string h = sha256_hex(key);
    fs::path path = dir / "s" / h.substr(0, 2) / h;
    EXPECT_EQ(store->entry_path(key), path);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string json = json::encode(item);
    // The 28 bytes are a 12-byte nonce and a 16-byte tag; GCM ciphertext is as long as its
    // plaintext.
    EXPECT_EQ(fs::file_size(path), json.size() + 28);
    expected_size += static_cast<std::int64_t>(json.size() + 28);

    EXPECT_TRUE(store->has(key));
    Item back;
    ASSERT_TRUE(store->get(key, back));
    EXPECT_EQ(back.id, item.id);
    EXPECT_EQ(back.tags, item.tags);
    EXPECT_EQ(back.size, item.size);
  }
  EXPECT_EQ(store->size(), expected_size);
  EXPECT_EQ(bytes_below(dir / "s"), expected_size);
  // Nothing was written outside the store's folder.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "s");
  // Two digits for the sub-folder, a slash and 64 hex digits: 67 characters, so a stray or
  // temporary file would be noticed.
  for (const auto& [name, content] : files_below(dir / "s")) EXPECT_EQ(name.size(), 2 + 1 + 64) << name;
}

TEST(CacheStore, ValuesRoundTripAndReplaceWhole) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1 << 30);
  EXPECT_FALSE(store->has("k"));
  EXPECT_EQ(store->get_bytes("k"), std::nullopt);
  // The length is needed because the text starts with a NUL; without it the string would come out
  // empty.
  std::string raw = std::string("\0\x01\xff binary", 10);
  store->put_bytes("k", raw);
  EXPECT_EQ(store->get_bytes("k"), raw);
  // An empty value is an entry of its own, distinct from a missing one: it reads back as "" and
  // occupies 28 bytes.
  store->put_bytes("k", "");
  EXPECT_EQ(store->get_bytes("k"), "");
  EXPECT_EQ(store->size(), 28);

  std::vector<std::string> list = {"x", "y"};
  store->put("list", list);
  EXPECT_EQ(store->get_bytes("list"), R"(["x","y"])");
  std::vector<std::string> back;
  EXPECT_TRUE(store->get("list", back));
  EXPECT_EQ(back, list);

  store->remove("list");
  store->remove("list");  // absent: nothing happens
  EXPECT_FALSE(store->has("list"));
  // The list took 9 + 28 = 37 bytes. Removing it must take 65 back to 28, and the second remove
  // must not subtract again.
  EXPECT_EQ(store->size(), 28);

  // The same entries under the same key after reopening; the counter is rebuilt.
  auto again = Store::open(dir.path(), kKey, 1 << 30);
  EXPECT_EQ(again->get_bytes("k"), "");
  EXPECT_EQ(again->size(), 28);
}

// Tells a real write from a skipped one. The new file is created while the old one still exists,
// so the two cannot share an inode number.
ino_t inode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Writing the value an entry already holds only renews its time; any other
// writer, removal or clearing in between makes the next write a real one.
TEST(CacheStore, RewritingTheSameValueRenewsTheEntryWithoutWriting) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1 << 30);
  const fs::path path = store->entry_path("list");
  store->put_bytes("list", "v1");
  const ino_t first = inode(path);
  for (int i = 0; i < 2; ++i) {
    store->put_bytes("list", "v1");
    EXPECT_EQ(inode(path), first);  // every real write renames a new file into place
  }
  EXPECT_EQ(store->size(), 30);

  store->put_bytes("list", "v2");
  EXPECT_EQ(store->get_bytes("list"), "v2");

  // Another store over the same folder puts a different value in place. A
  // value seen in place within the last second is believed still there; after
  // that, the file is looked at again and the value really written.
  auto other = Store::open(dir.path(), kKey, 1 << 30);
  // The first store has no notice of this write and still remembers "v2" as the content of the
  // file.
  other->put_bytes("list", "v3");
  // Longer than the one second during which a remembered value is believed without looking at the
  // file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  store->put_bytes("list", "v2");
  EXPECT_EQ(store->get_bytes("list"), "v2");

  // No pause here: the value was confirmed a moment ago, so the next put recreates the file only
  // if remove drops the record. The same holds for clear below.
  store->remove("list");
  store->put_bytes("list", "v2");
  EXPECT_EQ(store->get_bytes("list"), "v2");
  store->clear();
  store->put_bytes("list", "v2");
  EXPECT_EQ(store->get_bytes("list"), "v2");
  EXPECT_EQ(store->size(), 30);
}

// Small values are compared with the value written, large ones by digest:
// either way an unchanged rewrite keeps the file, and a changed value of the
// same length is really written.
TEST(CacheStore, RewritesAreRecognisedForSmallAndLargeValues) {
  for (std::size_t size : {std::size_t{23000}, std::size_t{(1u << 20) + 1}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    auto store = Store::open(dir.path(), kKey, 1 << 30);
    const fs::path path = store->entry_path("page");
    const std::string value(size, 'a');
    store->put_bytes("page", value);
    const ino_t first = inode(path);
    store->put_bytes("page", value);
    EXPECT_EQ(inode(path), first);

    std::string changed = value;
    // Only the last byte differs, so neither the length nor a comparison of the beginning could
    // reveal the change.
    changed.back() = 'b';
    store->put_bytes("page", changed);
    const ino_t second = inode(path);
    EXPECT_NE(second, first);
    store->put_bytes("page", changed);
    EXPECT_EQ(inode(path), second);
    EXPECT_EQ(store->get_bytes("page"), changed);
    // Going back to the first value must be a real write as well: only the latest write counts,
    // not any value written earlier.
    store->put_bytes("page", value);
    EXPECT_EQ(store->get_bytes("page"), value);
  }
}

// What a store remembers of its writes is bounded, the least recently seen
// forgotten first: a walk that writes many entries once (the parts of a large
// message) leaves no record of each, while a list rewritten lately stays known.
TEST(CacheStore, RemembersABoundedNumberOfWritesTheOldestForgottenFirst) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1 << 30);
  store->put_bytes("old", "v");
  store->put_bytes("list", "v");
  const ino_t old_file = inode(store->entry_path("old"));
  const ino_t list_file = inode(store->entry_path("list"));
  // Starts at 2 because "old" and "list" are already remembered: 2 + 2046 parts make exactly 2048,
  // so nothing has been forgotten yet.
  for (std::size_t i = 2; i < kMaxRememberedWrites; ++i) store->put_bytes("part " + std::to_string(i), "v");
  // An unchanged rewrite still moves "list" to the recent end, which leaves "old" as the least
  // recently seen.
  store->put_bytes("list", "v");
  // The 2049th key, which pushes out one record: that of "old".
  store->put_bytes("one more", "v");

  store->put_bytes("list", "v");
  EXPECT_EQ(inode(store->entry_path("list")), list_file);
  store->put_bytes("old", "v");
  EXPECT_NE(inode(store->entry_path("old")), old_file);  // forgotten: really written
  EXPECT_EQ(store->get_bytes("old"), "v");
}

TEST(CacheStore, JsonThatDoesNotFitTheTargetIsAMissAndStays) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1 << 30);
  // Valid JSON with the wrong type for id, while "not json" below fails to parse at all. Both
  // decrypt correctly, so neither entry may be treated as damaged.
  store->put_bytes("k", R"({"id":5})");
  Item item;
  item.id = "unchanged";
  EXPECT_FALSE(store->get("k", item));
  EXPECT_EQ(item.id, "unchanged");
  store->put_bytes("k2", "not json");
  EXPECT_FALSE(store->get("k2", item));
  EXPECT_TRUE(store->has("k"));
  EXPECT_TRUE(store->has("k2"));
  EXPECT_EQ(store->get_bytes("k2"), "not json");
}

TEST(CacheStore, SizeLimitPerEntry) {
  TempDir dir;
  // The cast comes before the shift because shifting a plain int by 40 bits would overflow it.
  auto store = Store::open(dir.path(), kKey, std::int64_t(1) << 40);
  std::string value(kMaxEntrySize, 'v');
  store->put_bytes("big", value);
  EXPECT_EQ(store->get_bytes("big")->size(), kMaxEntrySize);
  EXPECT_EQ(fs::file_size(store->entry_path("big")), kMaxEntrySize + 28);

  // One byte past the limit: 16 * 1024 * 1024 + 1 = 16777217, the number in the message.
  value.push_back('v');
  try {
    store->put_bytes("bigger", value);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cache: entry 16777217 bytes too large");
  }
  EXPECT_FALSE(store->has("bigger"));
  // The refused write must not change the counter, which still holds just the one big file.
  EXPECT_EQ(store->size(), static_cast<std::int64_t>(kMaxEntrySize + 28));
}

// Limit 1000, files of 300 bytes: the write that passes the limit evicts the
// least recently used entries down to 900 bytes.
TEST(CacheStore, EvictionRemovesLeastRecentlyUsedFirst) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1000);
  const std::string value(272, 'v');  // a file of 300 bytes
  std::time_t now = std::time(nullptr);
  // Gives e1, e2 and e3 the ages 900, 800 and 700 seconds, so e1 would be the first to go if it
  // were not read below.
  for (int i = 1; i <= 3; ++i) {
    store->put_bytes("e" + std::to_string(i), value);
    set_mtime(store->entry_path("e" + std::to_string(i)), now - 1000 + i * 100);
  }
  write_text(dir / "leftover.tmp", std::string(50, 't'));  // never evicted, but counted after reopening
  EXPECT_EQ(store->size(), 900);
  // Reading renews the file's time, which makes e2 the oldest entry.
  ASSERT_TRUE(store->get_bytes("e1"));  // now the most recently used
  EXPECT_GE(mtime(store->entry_path("e1")), now);

  // 900 + 300 = 1200 passes the limit of 1000; deleting e2 brings it back to 900, which is 90% of
  // the limit, and eviction stops there.
  store->put_bytes("e4", value);
  EXPECT_EQ(store->size(), 900);
  EXPECT_TRUE(store->has("e1"));
  EXPECT_FALSE(store->has("e2"));
  EXPECT_TRUE(store->has("e3"));
  EXPECT_TRUE(store->has("e4"));
  EXPECT_TRUE(fs::exists(dir / "leftover.tmp"));

  // Reopened, the leftover of a cut write is gone; the next write cuts below 900 again.
  store = Store::open(dir.path(), kKey, 1000);
  EXPECT_FALSE(fs::exists(dir / "leftover.tmp"));
  EXPECT_EQ(store->size(), 900);
  // A new order after reopening, e3 before e1 before e4, so that the next eviction must follow the
  // file times and not the order of writing.
  set_mtime(store->entry_path("e3"), now - 500);
  set_mtime(store->entry_path("e1"), now - 300);
  set_mtime(store->entry_path("e4"), now - 200);
  store->put_bytes("e5", value);
  EXPECT_FALSE(store->has("e3"));
  EXPECT_TRUE(store->has("e1"));
  EXPECT_TRUE(store->has("e4"));
  EXPECT_TRUE(store->has("e5"));
  EXPECT_EQ(store->size(), 900);
  EXPECT_EQ(store->size(), bytes_below(dir.path()));
}

TEST(CacheStore, ClearEmptiesTheFolderAndKeepsIt) {
  TempDir dir;
  auto store = Store::open(dir / "s", kKey, 1 << 30);
  for (int i = 0; i < 20; ++i) store->put_bytes("k" + std::to_string(i), "value");
  // A file the store did not write: clear is to empty the whole folder, not only remove its own
  // entries.
  write_text(dir / "s" / "stray", "x");
  store->clear();
  EXPECT_TRUE(fs::is_directory(dir / "s"));
  EXPECT_TRUE(fs::is_empty(dir / "s"));
  EXPECT_EQ(store->size(), 0);
  store->put_bytes("k1", "again");
  EXPECT_EQ(store->get_bytes("k1"), "again");
  // "again" has 5 bytes, plus 28: counting restarts from zero after clear.
  EXPECT_EQ(store->size(), 33);
}

// Damaged entry files: a read is a miss, the file goes (or, in an outbox,
// is moved aside whole), and every other entry stays readable.
TEST(CacheStore, DamagedEntriesAreMissesAndHarmNothingElse) {
  std::string good;
  std::string copied;
  std::string other_key;
  {
    // Collects raw entry files to plant later: a good one, one with the same value under another
    // key text, and one with the same key text under another store key. Contents are copied out
    // before the folder goes away.
    TempDir d;
    auto s = Store::open(d.path(), kKey, 1 << 30);
    s->put_bytes("victim", "the queued message");
    good = read_file(s->entry_path("victim"));
    s->put_bytes("elsewhere", "the queued message");
    copied = read_file(s->entry_path("elsewhere"));
    auto t = Store::open(d / "t", std::string(32, 'z'), 1 << 30);
    t->put_bytes("victim", "the queued message");
    other_key = read_file(t->entry_path("victim"));
  }
  // Flips one bit at a position of the good file, which is 18 + 28 = 46 bytes long: bytes 0 to 11
  // are the nonce, 12 to 29 the ciphertext, 30 to 45 the tag.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x80);
    return s;
  };
  // What happens to the file after a read that misses. Content shorter than the 12-byte nonce
  // stays in place; from 12 bytes on, a file that fails goes: deleted in a cache, moved aside in
  // an outbox.
  enum Fate { stays, rejected };
  struct Case {
    std::string name;
    std::string content;
    Fate fate;
  };
  const std::vector<Case> cases = {
      {"empty", "", stays},
      {"5 bytes", "12345", stays},
      {"11 bytes", good.substr(0, 11), stays},
      {"nonce only", good.substr(0, 12), rejected},
      {"tag cut short", good.substr(0, good.size() - 1), rejected},
      {"nonce changed", flip(3), rejected},
      {"ciphertext changed", flip(14), rejected},
      {"tag changed", flip(good.size() - 2), rejected},
      {"another key's entry", copied, rejected},
      {"written with another store key", other_key, rejected},
      {"oversized", good + std::string(kMaxEntrySize + 28, 'x'), rejected},
  };
  for (Kind kind : {Kind::cache, Kind::outbox}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind == Kind::cache ? "cache: " : "outbox: ") + c.name);
      TempDir dir;
      LogCapture log(dir / "log");
      // A sub-folder, so that the log file beside it does not enter the byte counts.
      fs::path folder = dir / "store";
      auto store = Store::open(folder, kKey, 1 << 30, kind);
      store->put_bytes("neighbour", "keep me");
      store->put_bytes("victim", "original");
      // Overwrites the file behind the store's back, so its counter no longer matches until the
      // folder is opened again.
      write_text(store->entry_path("victim"), c.content);
      store = Store::open(folder, kKey, 1 << 30, kind);  // counts the damaged file

      EXPECT_EQ(store->get_bytes("victim"), std::nullopt);
      Item item;
      // A second read, after the first may already have removed the file: still a miss, and it
      // must not move anything aside again.
      EXPECT_FALSE(store->get("victim", item));

      fs::path rejected_dir = folder / "rejected";
      if (c.fate == stays) {
        EXPECT_EQ(read_file(store->entry_path("victim")), c.content);
        EXPECT_FALSE(fs::exists(rejected_dir));
      } else if (kind == Kind::cache) {
        EXPECT_FALSE(store->has("victim"));
        EXPECT_FALSE(fs::exists(rejected_dir));
      } else {
        EXPECT_FALSE(store->has("victim"));
        std::vector<fs::path> moved;
        for (const auto& e : fs::directory_iterator(rejected_dir)) moved.push_back(e.path());
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].filename().string().rfind(store->entry_path("victim").filename().string() + ".", 0), 0u);
        // Compared as a plain bool, so a mismatch in the oversized case does not print 16 MB.
        EXPECT_TRUE(read_file(moved[0]) == c.content);
        EXPECT_NE(log.text().find("level=WARN msg=\"outbox entry cannot be decrypted (damaged or written with "
                                  "another key); moved aside\" file=" +
                                  store->entry_path("victim").string() + " \"moved to\"=" + moved[0].string()),
                  std::string::npos)
            << log.text();
      }
      EXPECT_EQ(store->get_bytes("neighbour"), "keep me");
      EXPECT_EQ(store->size(), bytes_below(folder));

      // The key is usable again, and moved-aside entries are neither counted nor evicted.
      store->put_bytes("victim", "new");
      EXPECT_EQ(store->get_bytes("victim"), "new");
      EXPECT_EQ(store->size(), bytes_below(folder));
      // A fresh count must agree too, which shows that opening a store also leaves the rejected
      // folder out.
      EXPECT_EQ(Store::open(folder, kKey, 1 << 30, kind)->size(), bytes_below(folder));
    }
  }
}

TEST(CacheStore, AnOutboxOpenedWithALostKeyKeepsEveryEntry) {
  TempDir dir;
  LogCapture log(dir / "log");
  fs::path folder = dir / "outbox";
  {
    auto store = Store::open(folder, kKey, std::int64_t(1) << 40, Kind::outbox);
    store->put("index", std::vector<std::string>{"a", "b"});
    store->put_bytes("item:a", "message a");
    store->put_bytes("item:b", "message b");
  }
  // Taken after the block has released the first store, as the record of what must survive.
  auto before = files_below(folder);
  auto store = Store::open(folder, new_key(), std::int64_t(1) << 40, Kind::outbox);
  for (const char* key : {"index", "item:a", "item:b"}) EXPECT_EQ(store->get_bytes(key), std::nullopt) << key;
  EXPECT_EQ(store->size(), 0);

  // Compared by content, since moving aside changes names; a multiset also notices when one of two
  // equal files is lost.
  std::multiset<std::string> kept, moved;
  for (const auto& [name, content] : before) kept.insert(content);
  for (const auto& [name, content] : files_below(folder)) {
    EXPECT_EQ(name.rfind("rejected/", 0), 0u) << name;
    moved.insert(content);
  }
  EXPECT_EQ(moved, kept);
}

// Temporary files that a killed write left behind are removed at the next
// start, in both kinds of store; entries and moved-aside files stay.
TEST(CacheStore, OpenRemovesTemporaryFilesOfCutWrites) {
  for (Kind kind : {Kind::cache, Kind::outbox}) {
    TempDir dir;
    fs::path folder = dir / "store";
    {
      auto store = Store::open(folder, kKey, 1 << 30, kind);
      store->put_bytes("kept", "value");
    }
    fs::path entry = Store::open(folder, kKey, 1 << 30, kind)->entry_path("kept");
    // The three places where a leftover may lie: beside an entry, in another sub-folder and at the
    // top of the store.
    std::vector<fs::path> stale = {entry.string() + ".a1B2c3.tmp", folder / "ab" / "x.Zz9yY8.tmp", folder / "top.tmp"};
    for (const auto& p : stale) {
      fs::create_directories(p.parent_path());
      write_text(p, std::string(1000, 'x'));
    }
    fs::create_directories(folder / "rejected");
    // Has the .tmp ending but lies among the moved-aside files, which are never deleted; the
    // folder named dir.tmp below checks that only files are removed.
    write_text(folder / "rejected" / "old.tmp", "aside");
    fs::create_directories(folder / "cd" / "dir.tmp");

    auto store = Store::open(folder, kKey, 1 << 30, kind);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(folder / "rejected" / "old.tmp"));
    EXPECT_TRUE(fs::is_directory(folder / "cd" / "dir.tmp"));
    EXPECT_EQ(store->get_bytes("kept"), "value");
    EXPECT_EQ(store->size(), bytes_below(folder));
  }
}

// Two writers of one key at once: every write succeeds and the entry is
// always one of the written values.
TEST(CacheStore, ConcurrentWritersOfOneKeyNeverLoseTheEntry) {
  TempDir dir;
  auto store = Store::open(dir.path(), kKey, 1 << 30);
  std::atomic<int> failures{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own letter and length, so a value mixed from two writers would contain
      // more than one letter.
      std::string value(20000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        // An exception leaving a thread would end the whole process, so failures are counted and
        // checked after the join.
        try {
          store->put_bytes("ops", value);
        } catch (const Error&) {
          ++failures;
        }
        auto got = store->get_bytes("ops");
        // The size test comes before front(), which needs a string that is not empty. Any thread's
        // value is acceptable here, since another writer may have replaced this one in between.
        if (!got || got->size() < 20000 || got->find_first_not_of(got->front()) != std::string::npos) ++misses;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  ASSERT_TRUE(store->get_bytes("ops").has_value());
  for (const auto& [name, content] : files_below(dir.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

}  // namespace
}  // namespace corvane::cache
