/*
 * Tests the manifest rules, the path rule, the permission texts, the platform lookup and the
 * reading of a folder. The rule cases start from one valid manifest, change a part of it by a JSON
 * merge patch and compare the exact message, so rewording an error in the code breaks them. The
 * folder test builds up a single temporary folder step by step, and its later steps rely on files
 * left by the earlier ones.
 */
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"

namespace corvane::plugins {
namespace {

// A manifest that passes every check; each case changes one thing.
Json valid_manifest() {
  // The blanks around the name give the trimming test something to remove. The apiVersion equals
  // kApiVersion, the highest that passes, and mail.read lets cases add reading pane items without
  // patching the permissions.
  return json::parse(R"({
    "id": "com.example.hello",
    "name": "  Hello  ",
    "version": "1.2.3",
    "apiVersion": "1.6",
    "permissions": ["mail.read"],
    "contributes": {}
  })");
}

// Turns the outcome of validate into one string, empty for success, so accepted and rejected
// manifests fit the same table column. from_json stands outside the try, so a decoding failure
// can't pass for a broken rule.
std::string check(const Json& j) {
  auto m = json::from_json<Manifest>(j);
  try {
    m.validate();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

TEST(PluginManifestTest, ValidateTable) {
  struct Case {
    const char* name;
    const char* patch;  // merged into the valid manifest
    const char* want;   // "" for success
  };
  // A merge patch merges objects key by key but replaces arrays whole, so {"permissions":
  // ["process"]} also takes mail.read away. validate stops at the first failure, so a case for a
  // late rule has to satisfy the earlier ones: beforeSend without a page or service requests
  // compose.edit for that reason. The API cases assume that kApiVersion is 1.6; raising it means
  // changing them and their messages.
  const Case cases[] = {
      {"valid", "{}", ""},
      {"id single label", R"({"id": "hello"})",
       R"(invalid plug-in id "hello" (expected reverse domain notation, e.g. com.example.hello))"},
      {"id upper case", R"({"id": "com.Example.x"})",
       R"(invalid plug-in id "com.Example.x" (expected reverse domain notation, e.g. com.example.hello))"},
      {"id with dash", R"({"id": "com-example.a-b"})", ""},
      {"name blank", R"({"name": "   "})", "plug-in name missing or too long"},
      {"name 81 bytes", nullptr, "plug-in name missing or too long"},
      {"version prerelease", R"({"version": "1.0.0-beta.1"})", ""},
      {"version build", R"({"version": "1.0.0+build-7"})", ""},
      {"version two parts", R"({"version": "1.0"})", R"(invalid version "1.0" (expected semantic version))"},
      {"version v prefix", R"({"version": "v1.0.0"})", R"(invalid version "v1.0.0" (expected semantic version))"},
      {"api 1.0", R"({"apiVersion": "1.0"})", ""},
      {"api 1", R"({"apiVersion": "1"})", ""},
      {"api 1.7", R"({"apiVersion": "1.7"})", R"(plug-in requires API version "1.7", Corvane provides 1.6)"},
      {"api 2.0", R"({"apiVersion": "2.0"})", R"(plug-in requires API version "2.0", Corvane provides 1.6)"},
      {"api 1.6.1", R"({"apiVersion": "1.6.1"})", R"(plug-in requires API version "1.6.1", Corvane provides 1.6)"},
      {"api empty", R"({"apiVersion": ""})", R"(plug-in requires API version "", Corvane provides 1.6)"},
      {"background escapes", R"({"background": "../x.html"})", R"(background: invalid path "../x.html")"},
      {"service without process", R"({"service": {"executable": {"linux": "bin/svc"}}})",
       R"(a service requires the permission "process" (and the permission requires a service))"},
      {"process without service", R"({"permissions": ["process"]})",
       R"(a service requires the permission "process" (and the permission requires a service))"},
      {"service ok", R"({"permissions": ["process"], "service": {"executable": {"linux-amd64": "bin/svc"}}})", ""},
      {"service no executable", R"({"permissions": ["process"], "service": {"executable": {}}})",
       "service: no executable given"},
      {"service bad platform", R"({"permissions": ["process"], "service": {"executable": {"freebsd": "x"}}})",
       R"(service: unknown platform "freebsd" (expected e.g. windows-amd64, darwin-arm64, linux))"},
      {"service bad path", R"({"permissions": ["process"], "service": {"executable": {"linux": "/bin/sh"}}})",
       R"(service: invalid path "/bin/sh")"},
      {"duplicate permission", R"({"permissions": ["mail.read", "mail.read"]})", R"(duplicate permission "mail.read")"},
      {"unknown permission", R"({"permissions": ["mail.delete"]})", R"(unknown permission "mail.delete")"},
      {"network two labels", R"({"permissions": ["network:api.example.com"]})", ""},
      {"network wildcard and port", R"({"permissions": ["network:*.example.com:8443"]})", ""},
      {"network single label", R"({"permissions": ["network:localhost"]})",
       R"(invalid network permission "network:localhost")"},
      {"network capitals", R"({"permissions": ["network:Example.com"]})",
       R"(invalid network permission "network:Example.com")"},
      {"network six digit port", R"({"permissions": ["network:example.com:123456"]})",
       R"(invalid network permission "network:example.com:123456")"},
      {"network empty", R"({"permissions": ["network:"]})", R"(invalid network permission "network:")"},
      {"three modules",
       R"({"contributes": {"modules": [{"id":"a","label":"A","page":"a.html"},{"id":"b","label":"B","page":"b.html"},{"id":"c","label":"C","page":"c.html"}]}})",
       "at most 2 modules allowed"},
      {"reserved module", R"({"contributes": {"modules": [{"id":"mail","label":"A","page":"a.html"}]}})",
       R"(module id "mail" is reserved)"},
      {"module without page", R"({"contributes": {"modules": [{"id":"m","label":"A"}]}})",
       R"(module "m": page missing)"},
      {"ribbon on built-in module", R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"Go"}]}})", ""},
      {"ribbon on own module",
       R"({"contributes": {"modules": [{"id":"own","label":"Own","page":"p.html"}], "ribbon": [{"id":"r","module":"own","label":"Go"}]}})",
       ""},
      {"ribbon on undeclared module", R"({"contributes": {"ribbon": [{"id":"r","module":"own","label":"Go"}]}})",
       R"(ribbon item "r": unknown module "own")"},
      {"ribbon group too long",
       R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"Go","group":"12345678901234567890123456789012345678901"}]}})",
       R"(ribbon item "r": group too long)"},
      {"ribbon label 41 bytes",
       R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"12345678901234567890123456789012345678901"}]}})",
       R"(ribbon item "r": label missing or too long)"},
      {"ribbon bad item id", R"({"contributes": {"ribbon": [{"id":"a b","module":"mail","label":"Go"}]}})",
       R"(invalid or duplicate ribbon item id "a b")"},
      {"ribbon bad icon", R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"Go","icon":"x.gif"}]}})",
       R"(ribbon item "r": invalid icon "x.gif" (expected a built-in name or an .svg/.png file))"},
      {"ribbon icon escapes",
       R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"Go","icon":"../i.SVG"}]}})",
       R"(ribbon item "r": icon: invalid path "../i.SVG")"},
      {"ribbon panel escapes",
       R"({"contributes": {"ribbon": [{"id":"r","module":"mail","label":"Go","panel":"/p.html"}]}})",
       R"(ribbon item "r": invalid path "/p.html")"},
      {"reading pane duplicate ids",
       R"({"contributes": {"readingPane": [{"id":"x","label":"A"},{"id":"x","label":"B"}]}})",
       R"(invalid or duplicate reading pane item id "x")"},
      {"reading pane without mail.read",
       R"({"permissions": [], "contributes": {"readingPane": [{"id":"x","label":"A"}]}})",
       R"(reading pane items require the permission "mail.read")"},
      {"four reading pane items",
       R"({"contributes": {"readingPane": [{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"},{"id":"d","label":"D"}]}})",
       "at most 3 reading pane items allowed"},
      {"same id in ribbon and compose",
       R"({"permissions": ["compose.edit"], "contributes": {"ribbon": [{"id":"x","module":"mail","label":"A"}], "compose": [{"id":"x","label":"B"}]}})",
       ""},
      {"compose without compose.edit", R"({"contributes": {"compose": [{"id":"x","label":"B"}]}})",
       R"(compose items and beforeSend require the permission "compose.edit")"},
      {"beforeSend without page or service",
       R"({"permissions": ["compose.edit"], "contributes": {"beforeSend": true}})",
       "beforeSend requires a background page or a service"},
      {"beforeSend with background",
       R"({"permissions": ["compose.edit"], "background": "bg.html", "contributes": {"beforeSend": true}})", ""},
  };
  for (const auto& c : cases) {
    Json j = valid_manifest();
    if (c.patch) {
      j.merge_patch(json::parse(c.patch));
    } else {
      // The null patch marks the case whose value is built here: 81 bytes, one over the name limit
      // of 80.
      j["name"] = std::string(81, 'n');
    }
    // EXPECT doesn't end the test, so the remaining cases still run, and the streamed name tells
    // which one failed.
    EXPECT_EQ(check(j), c.want) << c.name;
  }
}

TEST(PluginManifestTest, ValidateTrimsNameAndWritesContributes) {
  auto m = json::from_json<Manifest>(valid_manifest());
  m.validate();
  EXPECT_EQ(m.name, "Hello");
  // Pins the key order and the members left out: author, homepage, background and service are
  // empty and vanish, as does beforeSend when false, which leaves contributes as {}.
  EXPECT_EQ(
      json::encode(m),
      R"({"id":"com.example.hello","name":"Hello","version":"1.2.3","apiVersion":"1.6","permissions":["mail.read"],"contributes":{}})");
}

TEST(PluginManifestTest, KeysAreReadWithoutRegardToCase) {
  // decode applies no manifest rules, so the missing name and version don't matter here. The
  // nested key is matched without regard to case as well.
  auto m = json::decode<Manifest>(R"({"ID":"a.b","APIVERSION":"1","Contributes":{"BEFORESEND":true}})");
  EXPECT_EQ(m.id, "a.b");
  EXPECT_EQ(m.api_version, "1");
  EXPECT_TRUE(m.contributes.before_send);
}

TEST(PluginManifestTest, CleanRel) {
  const std::pair<const char*, const char*> ok[] = {
      {"a.html", "a.html"}, {"./a//b/../c.js", "a/c.js"}, {"pages/a/../b.html", "pages/b.html"}, {"a/", "a"}};
  for (auto [in, want] : ok) EXPECT_EQ(clean_rel(in), want) << in;
  // "a/../../x" climbs above its start once a is used up, while "." and "a/.." leave nothing at
  // all. The last entry passes its length of 3, because a plain C string would end at the NUL and
  // become the valid path "a".
  const std::string bad[] = {"", "/etc/passwd", "..", "../x", "a/../../x", ".", "a/..", "a\\b", std::string("a\0b", 3)};
  for (const auto& in : bad) {
    try {
      clean_rel(in);
      // Reached only if clean_rel returned instead of throwing; the loop then goes on with the
      // next path.
      ADD_FAILURE() << "accepted " << quote(in);
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid path " + quote(in));
    }
  }
}

TEST(PluginManifestTest, PermissionTexts) {
  // Uses both kinds of permission: the fixed ones get their stored text, the network one has its
  // host and port put into the sentence.
  auto texts = permission_texts({"files.write", "network:*.example.com:443", "process"});
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"files.write", "Dateien in der Ablage speichern"},
                       {"network:*.example.com:443", "Verbindungen zu *.example.com:443 aufbauen"},
                       {"process", "Ein eigenes Programm auf diesem Computer ausführen (mit Ihren Benutzerrechten)"},
                   }));
  // Fails as soon as a fixed permission is added or removed, so this count has to change along
  // with the table.
  EXPECT_EQ(consent_texts().size(), 10u);
}

TEST(PluginManifestTest, ExecutableForPrefersArchitecture) {
  std::string os(platform_os());
  std::string full = os + "-" + std::string(platform_arch());
  // The first braces fill the executable map, the last pair leaves args empty. With both keys
  // present, the lookup has to choose the one with the architecture.
  Service both{{{os, "generic"}, {full, "specific"}}, {}};
  EXPECT_EQ(both.executable_for(), "specific");
  Service os_only{{{os, "generic"}}, {}};
  EXPECT_EQ(os_only.executable_for(), "generic");
  Service other{{{"windows-amd64", "svc.exe"}}, {}};
  // On Windows the key can match the running system, so an empty result is expected elsewhere
  // only.
  if (os != "windows") {
    EXPECT_FALSE(other.executable_for());
  }
}

TEST(PluginManifestTest, Patterns) {
  // Digits, dots and underscores may follow the first letter, but a digit can't lead. One letter
  // plus 63 more characters makes 64 the limit, so 65 fails.
  EXPECT_TRUE(valid_method_name("mail.list_2"));
  EXPECT_FALSE(valid_method_name("2mail"));
  EXPECT_FALSE(valid_method_name(std::string(65, 'a')));
  // Lengths 64 and 65 test both sides of the limit. Event names, unlike method names, may also
  // start with a digit.
  EXPECT_TRUE(valid_event_name(std::string(64, 'e')));
  EXPECT_FALSE(valid_event_name(std::string(65, 'e')));
  EXPECT_FALSE(valid_event_name("a b"));
}

TEST(PluginManifestTest, ReadManifestChecksFolder) {
  ::corvane::testing::TempDir dir;
  // Missing file: the system's own error comes back unchanged.
  auto missing = read_manifest(dir.path());
  // ASSERT rather than EXPECT, since the next line dereferences the optional and mustn't run when
  // it is empty.
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->text().find("no such file"), std::string::npos) << missing.error->text();

  ::corvane::testing::write_text(dir / "corvane-plugin.json", "[1]");
  auto bad = read_manifest(dir.path());
  // "[1]" is well-formed JSON but no object, so it can't become a Manifest. Only the prefix is
  // compared, as the rest of the text comes from the JSON code.
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->text().starts_with("invalid corvane-plugin.json: ")) << bad.error->text();

  Json j = valid_manifest();
  j["contributes"] = json::parse(R"({"ribbon": [{"id":"r","module":"mail","label":"Go","icon":"img/i.svg"}]})");
  ::corvane::testing::write_text(dir / "corvane-plugin.json", json::dump(j));
  // The manifest's text passes validate, so the error can only come from the icon file, which the
  // folder doesn't hold yet.
  auto no_icon = read_manifest(dir.path());
  ASSERT_TRUE(no_icon.error);
  EXPECT_EQ(no_icon.error->text(), R"(icon file "img/i.svg" is missing)");
  EXPECT_EQ(no_icon.manifest.id, "com.example.hello");  // kept for listing

  ::corvane::testing::write_text(dir / "img/i.svg", std::string(262145, 'x'));
  // The file is one byte over the limit. The message names the limit, 262144 / 1024 = 256 KB, not
  // the size of the file.
  auto big = read_manifest(dir.path());
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->text(), R"(icon file "img/i.svg" is larger than 256 KB)");

  ::corvane::testing::write_text(dir / "img/i.svg", std::string(262144, 'x'));
  auto good = read_manifest(dir.path());
  // The streamed text is evaluated only when the expectation fails, so the empty optional isn't
  // dereferenced on success.
  EXPECT_FALSE(good.error) << good.error->text();
  EXPECT_EQ(good.manifest.name, "Hello");

  // A link is not an icon file, even when it points at one.
  std::filesystem::rename(dir / "img/i.svg", dir / "real.svg");
  // The target is the file that was just accepted, so nothing but its being a link can cause the
  // error. lstat finds the link, yet the message is the one for an absent file.
  std::filesystem::create_symlink(dir / "real.svg", dir / "img/i.svg");
  auto link = read_manifest(dir.path());
  ASSERT_TRUE(link.error);
  EXPECT_EQ(link.error->text(), R"(icon file "img/i.svg" is missing)");
}

}  // namespace
}  // namespace corvane::plugins
