// The system store against a real Secret Service: each test runs again inside
// a private D-Bus session with a fresh, unlocked gnome-keyring daemon.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "keyring/file_store.h"
#include "keyring/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The environment of this process, an array of "NAME=value" strings ended by a null pointer. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace corvane::keyring {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;

// Marks the process that already runs inside the private bus. Only its presence counts. Without it
// the repeated test would start yet another bus and repeat itself without end.
constexpr const char* kInsideVar = "CORVANE_TEST_PRIVATE_BUS";

bool inside_private_bus() { return std::getenv(kInsideVar) != nullptr; }

// Runs argv with the given environment; the exit status, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet = false) {
  return corvane::testing::run_program(argv, {.env = &env, .quiet = quiet});
}

// Copies this process's environment without the listed names, then appends new values for five of
// them. The bus address, the keyring control path and both store choices get no new value, so the
// user's own session and settings do not reach the child; dbus-run-session supplies the new bus
// address.
std::vector<std::string> child_env(const fs::path& home) {
  const std::vector<std::string> replaced = {"HOME",
                                             "XDG_DATA_HOME",
                                             "XDG_CONFIG_HOME",
                                             "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "GNOME_KEYRING_CONTROL",
                                             "CORVANE_KEYRING",
                                             "FENWIX_KEYRING",
                                             kInsideVar};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // "HOME=/root" gives "HOME". An entry without '=' makes find return npos, and substr then
    // keeps the whole entry. Names are compared whole, so "HOMEPAGE" would stay.
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : replaced) drop = drop || name == r;
    if (!drop) env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back(std::string(kInsideVar) + "=1");
  return env;
}

// Runs the current test again inside a private session bus and reports its result.
void rerun_in_private_bus() {
  TempDir home;
  // XDG_RUNTIME_DIR has to exist, for its user alone, before a daemon can put its sockets there.
  make_private_dirs(home / "run");
  auto env = child_env(home.path());
  // A trial run of "true" tells a machine that cannot start a bus, where the test is skipped, from
  // a test that fails inside one. GTEST_SKIP returns from this function here, so the real run is
  // not tried.
  if (run({"dbus-run-session", "--", "true"}, env, true) != 0) {
    GTEST_SKIP() << "no D-Bus session bus can be started here (dbus-run-session missing or failing)";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Limits the child to the one test that is running, for example
  // --gtest_filter=SecretService.ImportIntoTheFileStore.
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The link names the running test binary itself, whatever the working directory or argv[0].
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The daemon reads the keyring password from its standard input. If it cannot start, the shell
  // exits with 70, which the caller sees as a failure and not as a skip. exec then replaces the
  // shell with the arguments after "sh" (that word becomes $0), so the test's own exit status is
  // what comes back.
  const std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 70; exec \"$@\"";
  int status = run({"dbus-run-session", "--", "/bin/sh", "-c", script, "sh", self, filter}, env);
  EXPECT_EQ(status, 0) << "the test inside the private session bus failed (output above)";
}

// A macro, because its return has to leave the test body itself. It goes first in a test, so that
// outside the private bus no later statement touches the user's real secrets.
#define RUN_IN_PRIVATE_BUS()   \
  if (!inside_private_bus()) { \
    rerun_in_private_bus();    \
    return;                    \
  }

// What secret-tool, a separate client of the same service, finds.
std::optional<std::string> lookup_with_tool(const std::string& service, const std::string& account) {
  // Any exit status other than 0 counts as "no item". A stored empty secret still comes back as an
  // empty string, which the round-trip test depends on.
  std::string out;
  if (corvane::testing::run_program({"secret-tool", "lookup", "service", service, "account", account},
                                    {.output = &out, .quiet = true}) != 0) {
    return std::nullopt;
  }
  return out;
}

// The secret travels on standard input and not in the argument list. A failed ASSERT_EQ returns
// only from this helper; the calling test carries on with the failure recorded.
void store_with_tool(const std::string& service, const std::string& account, const std::string& value) {
  ASSERT_EQ(corvane::testing::run_program(
                {"secret-tool", "store", "--label=test", "service", service, "account", account}, {.input = &value}),
            0);
}

// True only for the not-found error. Any other Error gives false, so a broken service cannot pass
// for a missing secret.
bool not_found(Store& store, const std::string& name) {
  try {
    store.get(name);
    return false;
  } catch (const Error& e) {
    return is(e, ErrSecretNotFound);
  }
}

TEST(SecretService, ItemsRoundTripUnderTheServiceAttribute) {
  RUN_IN_PRIVATE_BUS();
  SystemStore store("Corvane Groupware");
  EXPECT_EQ(store.name(), "Secret Service");
  EXPECT_TRUE(not_found(store, "account:0123456789abcdef"));
  // Removing an absent name has to succeed, as Store::remove promises.
  EXPECT_NO_THROW(store.remove("account:0123456789abcdef"));

  // The values cover UTF-8 bytes, a line break, a 64-character key and an empty secret, which must
  // stay distinct from a missing one.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"account:0123456789abcdef", "p@ss w\xc3\xb6rd"},
      {"account-smtp:0123456789abcdef", "line1\nline2"},
      {"offline-cache-key", std::string(64, 'f')},
      {"account:empty", ""},
  };
  for (const auto& [name, value] : items) store.set(name, value);
  for (const auto& [name, value] : items) {
    EXPECT_EQ(store.get(name), value) << name;
    EXPECT_EQ(lookup_with_tool("Corvane Groupware", name), value) << name;
  }
  // A second set under the same name replaces the item.
  store.set("account:0123456789abcdef", "changed");
  EXPECT_EQ(store.get("account:0123456789abcdef"), "changed");

  store.remove("account:0123456789abcdef");
  EXPECT_TRUE(not_found(store, "account:0123456789abcdef"));
  EXPECT_EQ(store.get("offline-cache-key"), std::string(64, 'f'));
  // Another service's items are apart.
  EXPECT_TRUE(not_found(*std::make_shared<SystemStore>("Fenwix Groupware"), "offline-cache-key"));
}

TEST(SecretService, SystemChoiceMovesFormerServiceItemsForward) {
  RUN_IN_PRIVATE_BUS();
  store_with_tool("Fenwix Groupware", "account:1", "old-password");
  ::setenv("CORVANE_KEYRING", "", 1);
  ::setenv("FENWIX_KEYRING", "system", 1);
  TempDir config;
  // The empty CORVANE_KEYRING counts as not set, so FENWIX_KEYRING decides.
  auto store = open(config.path());
  EXPECT_EQ(store->name(), "Secret Service");

  // The current service has no such item, so this read takes it from the former service, writes it
  // to the current one and deletes the old copy. The second read below is answered by the current
  // service alone.
  EXPECT_EQ(store->get("account:1"), "old-password");
  EXPECT_EQ(lookup_with_tool("Corvane Groupware", "account:1"), "old-password");
  EXPECT_EQ(lookup_with_tool("Fenwix Groupware", "account:1"), std::nullopt);
  EXPECT_EQ(store->get("account:1"), "old-password");

  // Delete reaches both services.
  store_with_tool("Fenwix Groupware", "account:1", "stale");
  // With both services holding the name, deleting only the current item would let the next get
  // bring "stale" back.
  store->remove("account:1");
  EXPECT_EQ(lookup_with_tool("Corvane Groupware", "account:1"), std::nullopt);
  EXPECT_EQ(lookup_with_tool("Fenwix Groupware", "account:1"), std::nullopt);
  EXPECT_TRUE(not_found(*store, "account:1"));
  // Choosing "system" builds no FileStore, so nothing is written to the configuration folder.
  EXPECT_TRUE(fs::is_empty(config.path()));
}

// With no choice in the environment the Secret Service is used when it
// answers; secrets still in the file move over when read.
TEST(SecretService, PreferredWhenItAnswersAndTheFileMovesOver) {
  RUN_IN_PRIVATE_BUS();
  ::unsetenv("CORVANE_KEYRING");
  ::unsetenv("FENWIX_KEYRING");
  TempDir config;
  // Puts the secret in the file before any service knows it.
  FileStore(config.path()).set("account:7", "from-the-file");

  auto store = open(config.path());
  EXPECT_EQ(store->name(), "Secret Service");
  // Both services miss, the file has the value, and the outer MigratingStore moves it into the
  // current service.
  EXPECT_EQ(store->get("account:7"), "from-the-file");
  EXPECT_EQ(lookup_with_tool("Corvane Groupware", "account:7"), "from-the-file");
  // A plain FileStore on the same folder has no fallback, so it shows what the file itself still
  // holds.
  FileStore file(config.path());
  EXPECT_TRUE(not_found(file, "account:7"));
  store->set("account:8", "new");
  EXPECT_EQ(lookup_with_tool("Corvane Groupware", "account:8"), "new");
  EXPECT_TRUE(not_found(file, "account:8"));

  // A choice of the file keeps the file.
  ::setenv("CORVANE_KEYRING", "file", 1);
  EXPECT_EQ(open(config.path())->name(), "Corvane (encrypted file, bound to this computer)");
  ::unsetenv("CORVANE_KEYRING");
}

TEST(SecretService, ImportIntoTheFileStore) {
  RUN_IN_PRIVATE_BUS();
  store_with_tool("Fenwix Groupware", "offline-cache-key", std::string(64, 'c'));
  TempDir config;
  FileStore file(config.path());

  // The import reads through the migrating pair of services, so the item changes service first and
  // is then copied to the file. The service keeps its copy.
  EXPECT_EQ(import_from_system(file, "offline-cache-key"), std::string(64, 'c'));
  EXPECT_EQ(file.get("offline-cache-key"), std::string(64, 'c'));
  // On the way the item moved to the current service.
  EXPECT_EQ(lookup_with_tool("Corvane Groupware", "offline-cache-key"), std::string(64, 'c'));
  EXPECT_EQ(lookup_with_tool("Fenwix Groupware", "offline-cache-key"), std::nullopt);

  TempDir fresh;
  FileStore empty(fresh.path());
  try {
    // The look-up throws before anything is set, which is why the folder is still empty at the
    // end.
    import_from_system(empty, "account:absent");
    ADD_FAILURE() << "imported a missing secret";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrSecretNotFound)) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(fresh.path()));
}

}  // namespace
}  // namespace corvane::keyring
