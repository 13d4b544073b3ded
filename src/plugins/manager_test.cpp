/*
 * Runs a real Manager on a temporary configuration folder, with archives built in memory and some
 * package folders written by hand. The tests follow a package through install, consent, use and
 * removal, and look at the disk and the store as well as at return values. Refusals are checked by
 * message text, so rewording an error in the manager or its helpers can fail a test here.
 */
#include "plugins/manager.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "config/store.h"
#include "support/zip_builder.h"
#include "support/temp_dir.h"

namespace corvane::plugins {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::ZipEntry;

// perms is inserted as raw JSON, so callers pass a whole array such as ["mail.read"]; the other
// values are not escaped.
std::string manifest_json(const std::string& id, const std::string& version, const std::string& perms,
                          const std::string& name = "Hello") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version +
         R"(","apiVersion":"1.6","permissions":)" + perms + "}";
}

class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManagerTest()
      : cfg(config::open(tmp / "cfg")), m(*cfg, Logger(std::make_shared<LogSink>(std::vector<int>{}))) {}

  // Returns the error text, or an empty string if the archive was accepted, in which no expected
  // message can be found.
  std::string install_error(const std::string& archive) {
    try {
      m.install(archive);
    } catch (const Error& e) {
      return e.text();
    }
    return "";
  }

  // Folder names in "plugins", scratch folders included.
  std::vector<std::string> folders() {
    // Directory order is unspecified, hence the sort. Scratch folders are kept in the result so
    // that one left behind fails the comparison.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m.dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order matters: the store opens inside tmp and the manager holds a reference to the store,
  // so they are built in this order and destroyed in reverse.
  corvane::testing::TempDir tmp;
  std::unique_ptr<config::Store> cfg;
  Manager m;
};

TEST_F(PluginManagerTest, InstallEnableUseUninstall) {
  auto zip = make_zip({{"corvane-plugin.json", manifest_json("com.example.hello", "1.0.0", R"(["mail.read"])")},
                       {"pages/a.html", "<p>a</p>"}});
  auto manifest = m.install(zip);
  EXPECT_EQ(manifest.id, "com.example.hello");

  auto list = m.list();
  ASSERT_EQ(list.size(), 1u);
  // The full text pins the field order and the treatment of empty values: granted is written as an
  // empty list, while error and serviceStatus are left out.
  EXPECT_EQ(
      json::encode(list[0]),
      R"({"id":"com.example.hello","name":"Hello","version":"1.0.0","apiVersion":"1.6","permissions":["mail.read"],)"
      R"("contributes":{},"enabled":false,"granted":[],"needsConsent":true,)"
      R"("permissionTexts":{"mail.read":"E-Mails und Ordner lesen"}})");
  // Matches the 0600 that write_entry() passes when it creates a file.
  EXPECT_EQ(fs::status(m.dir() / "com.example.hello" / "pages/a.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  try {
    // The file exists on disk; the refusal comes from the missing consent, as nothing has been
    // enabled yet.
    m.file("com.example.hello", "pages/a.html");
    ADD_FAILURE() << "file of a disabled plug-in";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"(plug-in "com.example.hello" is disabled)");
  }

  m.set_enabled("com.example.hello", true);
  auto p = m.get("com.example.hello");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.granted, std::vector<std::string>{"mail.read"});
  EXPECT_FALSE(p.needs_consent);
  auto [plugin, path] = m.file("com.example.hello", "pages/./a.html");
  EXPECT_EQ(path, m.dir() / "com.example.hello" / "pages/a.html");
  try {
    // The first ".." returns to the package root and the second leaves it. The message quotes the
    // path as it was passed in.
    m.file("com.example.hello", "pages/../../x");
    ADD_FAILURE() << "path outside the package";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"(invalid path "pages/../../x")");
  }

  // Creates both kinds of plug-in data, the storage file and the service folder, so that the
  // uninstall below has something of each to remove.
  m.set_storage("com.example.hello", R"({"k":1})");
  auto data_dir = m.service_data_dir("com.example.hello");
  EXPECT_TRUE(data_dir.is_absolute());
  EXPECT_TRUE(fs::is_directory(data_dir));

  // Disabling keeps the stored permissions.
  m.set_enabled("com.example.hello", false);
  EXPECT_EQ(cfg->plugins().at("com.example.hello"), (config::PluginState{false, {"mail.read"}}));

  m.uninstall("com.example.hello");
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(cfg->plugins().count("com.example.hello"), 0u);
  EXPECT_FALSE(fs::exists(data_dir));
  // The storage file lies beside the data folder and has the same name plus ".json".
  EXPECT_FALSE(fs::exists(data_dir.string() + ".json"));
}

TEST_F(PluginManagerTest, PackagePrefix) {
  // In a folder: entries outside it and folder entries are skipped; paths are cleaned.
  m.install(make_zip({{"pkg/", ""},
                      {"pkg/pages/", ""},
                      {"other/readme.txt", "x"},
                      {"pkg/corvane-plugin.json", manifest_json("com.example.pkg", "1.0.0", "[]")},
                      {"pkg/pages/a.html", "a"},
                      {"pkg/a/../b.html", "b"}}));
  auto root = m.dir() / "com.example.pkg";
  // Three files remain of six entries: the two folder entries and "other/readme.txt" are skipped,
  // and "pkg/a/../b.html" becomes "b.html".
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"b.html", "corvane-plugin.json", "pages/a.html"}));

  // A manifest at the top wins; a folder's entries keep their full names.
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.top", "1.0.0", "[]")},
                      {"sub/corvane-plugin.json", manifest_json("com.example.sub", "1.0.0", "[]")}}));
  // With the manifest at the top the prefix is empty, so the second manifest is unpacked as an
  // ordinary file and its id plays no part.
  EXPECT_TRUE(fs::is_regular_file(m.dir() / "com.example.top" / "sub/corvane-plugin.json"));
  EXPECT_FALSE(fs::exists(m.dir() / "com.example.sub"));
}

TEST_F(PluginManagerTest, RefusedArchivesLeaveInstalledSetAlone) {
  const auto good = manifest_json("com.example.a", "1.0.0", "[]");
  // Version 1.0.0 with an extra file is the state every refused archive must leave in place. The
  // archives reuse its id, so a wrong replacement would show as a changed version or a missing
  // old.txt.
  m.install(make_zip({{"corvane-plugin.json", good}, {"old.txt", "old"}}));
  const auto v2 = manifest_json("com.example.a", "2.0.0", "[]");

  struct Case {
    const char* name;
    std::string archive;
    // Only part of the message, because some errors also contain the random scratch path.
    std::string want;
  };
  // The cases fail at different stages: on opening, in the search for the manifest, while
  // unpacking, and on reading the manifest from the scratch folder. The big entry has 10485761
  // bytes, one over the limit.
  const Case cases[] = {
      {"two folders deep", make_zip({{"a/b/corvane-plugin.json", v2}}), "corvane-plugin.json not found in the archive"},
      {"escaping entry", make_zip({{"pkg/corvane-plugin.json", v2}, {"pkg/../x", "evil"}}), R"(invalid path "../x")"},
      {"absolute entry", make_zip({{"corvane-plugin.json", v2}, {"/tmp/evil", "evil"}}), R"(invalid path "/tmp/evil")"},
      {"backslash entry", make_zip({{"corvane-plugin.json", v2}, {"..\\evil", "evil"}}), R"(invalid path "..\\evil")"},
      {"link entry", make_zip({{"corvane-plugin.json", v2}, {"link", "/etc/passwd", true}}),
       "link: only regular files are allowed"},
      {"same path twice", make_zip({{"corvane-plugin.json", v2}, {"a.txt", "1"}, {"./a.txt", "2"}}), "file exists"},
      {"broken manifest", make_zip({{"corvane-plugin.json", manifest_json("com.example.a", "2.0", "[]")}}),
       R"(invalid version "2.0" (expected semantic version))"},
      {"entry over 10 MB", make_zip({{"corvane-plugin.json", v2}, {"big.bin", std::string(10485761, '\0')}}),
       "big.bin exceeds 10 MB"},
      {"not a zip", "PK definitely not", "not a ZIP archive: "},
  };
  for (const auto& c : cases) {
    auto err = install_error(c.archive);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(folders(), std::vector<std::string>{"com.example.a"}) << c.name;
    // A refused archive does not drop the cached listing, so get() may answer from memory; the
    // checks around it read the disk.
    EXPECT_EQ(m.get("com.example.a").version, "1.0.0") << c.name;
    EXPECT_TRUE(fs::exists(m.dir() / "com.example.a/old.txt")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // A good update replaces the folder whole.
  m.install(make_zip({{"corvane-plugin.json", v2}}));
  EXPECT_EQ(m.get("com.example.a").version, "2.0.0");
  // The new archive has no old.txt, so finding one would mean the versions had been merged. The
  // folder list also shows that neither the scratch folder nor the ".old" copy remains.
  EXPECT_FALSE(fs::exists(m.dir() / "com.example.a/old.txt"));
  EXPECT_EQ(folders(), std::vector<std::string>{"com.example.a"});
}

TEST_F(PluginManagerTest, ArchiveSizeLimit) {
  // Exactly 20 MB passes the size check and fails only because it is no ZIP archive. One byte
  // more, this time through the stream overload, is refused for its size.
  std::string at_limit(20971520, 'x');
  EXPECT_TRUE(install_error(at_limit).starts_with("not a ZIP archive: "));
  std::istringstream over(at_limit + "x");
  try {
    m.install(over);
    ADD_FAILURE() << "oversized archive accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "archive exceeds 20 MB");
  }
}

TEST_F(PluginManagerTest, ConsentAcrossUpdates) {
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.c", "1.0.0", R"(["mail.read"])")}}));
  m.set_enabled("com.example.c", true);
  // Same permissions: stays enabled.
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.c", "1.0.1", R"(["mail.read"])")}}));
  EXPECT_TRUE(m.get("com.example.c").enabled);
  // More permissions: needs consent again.
  m.install(
      make_zip({{"corvane-plugin.json", manifest_json("com.example.c", "1.1.0", R"(["mail.read","files.read"])")}}));
  auto p = m.get("com.example.c");
  // The store still says enabled; the listing turns that off because only one of the two requested
  // permissions is covered.
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.needs_consent);
  EXPECT_EQ(p.granted, std::vector<std::string>{"mail.read"});

  // No permissions requested: enabling stores none and needs no consent.
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.none", "1.0.0", "[]")}}));
  m.set_enabled("com.example.none", true);
  auto none = m.get("com.example.none");
  EXPECT_TRUE(none.enabled);
  EXPECT_FALSE(none.needs_consent);
  // Zero granted of zero requested is complete, so the plug-in can be enabled with an empty
  // permission list.
  EXPECT_EQ(cfg->plugins().at("com.example.none"), (config::PluginState{true, {}}));
}

TEST_F(PluginManagerTest, BrokenPackagesAreListedSorted) {
  // Written directly into the folder, since install() names the target after the manifest's id and
  // could not produce this mismatch.
  corvane::testing::write_text(m.dir() / "com.example.wrong/corvane-plugin.json",
                               manifest_json("com.example.other", "1.0.0", "[]", "beta"));
  fs::create_directories(m.dir() / "com.example.empty");
  fs::create_directories(m.dir() / ".install-leftover");
  corvane::testing::write_text(m.dir() / "com.example.ok/corvane-plugin.json",
                               manifest_json("com.example.ok", "1.0.0", "[]", "Alpha"));
  fs::create_directory_symlink(m.dir() / "com.example.ok", m.dir() / "com.example.link");

  auto list = m.list();
  // Five entries were made, but the dotted folder and the link are not listed. The order is by
  // lower-case name: "alpha", "beta", "com.example.empty", the last one falling back to its folder
  // name for want of a manifest.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Alpha");
  EXPECT_EQ(list[1].name, "beta");
  EXPECT_EQ(list[1].error, "directory name does not match the plug-in id");
  EXPECT_EQ(list[1].id, "com.example.other");
  EXPECT_EQ(list[2].id, "com.example.empty");
  EXPECT_EQ(list[2].name, "com.example.empty");
  EXPECT_NE(list[2].error.find("no such file"), std::string::npos) << list[2].error;
  // A package whose manifest cannot be read has no permission texts, which is written as null,
  // unlike the empty list of grants.
  EXPECT_EQ(json::to_json(list[2])["permissionTexts"], nullptr);
  EXPECT_EQ(json::to_json(list[2])["granted"], Json::array());

  try {
    // The folder name is not a key: this package is listed under the id in its manifest. Asking
    // for that id below finds it and throws its own error instead.
    m.set_enabled("com.example.wrong", true);
    ADD_FAILURE() << "enabled a broken package";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"(plug-in "com.example.wrong" is not installed)");
  }
  try {
    m.set_enabled("com.example.other", true);
    ADD_FAILURE() << "enabled a broken package";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "directory name does not match the plug-in id");
  }
}

TEST_F(PluginManagerTest, Storage) {
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.s", "1.0.0", "[]")}}));
  EXPECT_EQ(m.storage("com.example.s"), "{}");
  // The last text is valid JSON but has 1048570 + 8 = 1048578 bytes, two over the limit, so only
  // its size can refuse it.
  const std::pair<std::string, std::string> refused[] = {
      {"[1]", "plug-in storage must be a JSON object"},
      {"null", "plug-in storage must be a JSON object"},
      {"\"text\"", "plug-in storage must be a JSON object"},
      {"{not json", "plug-in storage must be a JSON object"},
      {R"({"a":")" + std::string(1048570, 'x') + "\"}", "plug-in storage is limited to 1024 KB"},
  };
  for (const auto& [data, want] : refused) {
    try {
      m.set_storage("com.example.s", data);
      ADD_FAILURE() << "stored " << data.substr(0, 20);
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), want);
    }
  }
  // The braces, key and quotes take 8 bytes, which brings the text to exactly the limit; it has to
  // come back unchanged.
  std::string exact = R"({"a":")" + std::string(1048576 - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  m.set_storage("com.example.s", exact);
  EXPECT_EQ(m.storage("com.example.s"), exact);
  try {
    m.storage("com.example.missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), R"(plug-in "com.example.missing" is not installed)");
  }
}

TEST_F(PluginManagerTest, UninstallAndHook) {
  std::vector<std::string> hooked;
  m.set_before_replace([&](const std::string& id) { hooked.push_back(id); });
  // Consent without a package, as uninstall() must clear it even when there is no folder to
  // remove.
  cfg->set_plugin("com.example.gone", true, {"mail.read"});
  m.uninstall("com.example.gone");  // not installed: succeeds and forgets the consent
  EXPECT_EQ(cfg->plugins().count("com.example.gone"), 0u);
  m.install(make_zip({{"corvane-plugin.json", manifest_json("com.example.h", "1.0.0", "[]")}}));
  // The hook is called for an id that is not installed and for a first install too, so it has to
  // cope with plug-ins that have nothing running.
  EXPECT_EQ(hooked, (std::vector<std::string>{"com.example.gone", "com.example.h"}));
  // Neither method goes through get(), so each has to refuse a bad id itself before building a
  // path from it.
  for (const char* bad : {"../x", "single", ""}) {
    try {
      m.uninstall(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid plug-in id " + quote(bad));
    }
    try {
      m.service_data_dir(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid plug-in id " + quote(bad));
    }
  }
}

}  // namespace
}  // namespace corvane::plugins
