// Notifications and file revealing against a private session bus with
// stand-in services for the notification server and the file manager.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "desktop/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::desktop {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;

// The order of the interfaces matters: FakeServices registers interfaces[0] as the notification
// server and interfaces[1] as the file manager. GDBus also checks incoming arguments against these
// signatures before on_call runs, so the format strings there must agree with them.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A session bus of the test's own, started with dbus-daemon.
class PrivateBus {
 public:
  // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it for the whole process, which is
  // how notify and reveal find this bus without being given an address.
  PrivateBus() {
    pid_t starter = 0;
    FILE* p = corvane::testing::start_reading({"dbus-daemon", "--session", "--fork", "--print-address=1",
                                               "--print-pid=1", "--address=unix:path=" + (dir_ / "bus").string()},
                                              starter);
    // Leaves pid_ at 0 and address_ empty, so ok() is false and the destructor has no daemon to
    // stop.
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = trim_line(line);
    // The second line holds the pid of the forked daemon, which differs from starter: starter
    // exits after the fork and is only waited for below, while pid_ is what the destructor must
    // signal.
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    std::fclose(p);
    corvane::testing::wait_program(starter);
    // Copied into a string before setenv, because the pointer from getenv may not survive a change
    // to the same variable.
    old_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                                                   : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    // Runs before dir_ is destroyed, so the daemon has been told to stop before the folder with
    // its socket goes away.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // Tests assert this first; without a running daemon the later calls would have no bus to talk
  // to.
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  static std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  TempDir dir_;
  std::string address_;
  int pid_ = 0;
  std::optional<std::string> old_;
};

struct Call {
  std::string method;
  std::vector<std::string> texts;  // the text arguments in order (uris for ShowItems)
};

// Serves both stand-in services on its own thread and main context.
class FakeServices {
 public:
  // Connects, registers the objects and takes the bus names before it returns, so a test may call
  // notify or reveal straight after construction. Without file_manager only the notification
  // server exists on the bus.
  FakeServices(const std::string& address, std::vector<std::string> caps, bool file_manager) : caps_(std::move(caps)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // GDBus delivers method calls to the context that was the thread default at registration. With
    // ctx_ pushed here, on_call runs on thread_ rather than on the test's thread, which is blocked
    // in a synchronous call at that time.
    g_main_context_push_thread_default(ctx_);
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeServices::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    own("org.freedesktop.Notifications");
    if (file_manager) {
      g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info->interfaces[1], &vtable, this,
                                        nullptr, nullptr);
      own("org.freedesktop.FileManager1");
    }
    // Each registration holds its own reference to its interface description, so the parsed tree
    // can be released here.
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx_);
    // Calls that arrive before the loop runs wait in ctx_ and are handled once it starts.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeServices() {
    g_main_loop_quit(loop_);
    // Joined before the connection and the context are released, since on_call uses both them and
    // this object from that thread.
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Returns a copy taken under the lock, so that a test can inspect it while the service thread
  // goes on.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Asks the bus daemon itself for the name and waits for the answer. Flag 4 means do not queue:
  // if the name is taken, the request fails at once instead of waiting for its owner to leave.
  void own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  // Handles every method of both interfaces; data is the FakeServices given at registration. It
  // picks out the arguments by method name, records the call, then answers.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeServices*>(data);
    Call call{method, {}};
    std::string m = method;
    GVariant* reply = nullptr;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
      // Creating the tuple consumes the builder, so no separate clear is needed.
      reply = g_variant_new("(as)", &b);
    } else if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 id;
      gint32 timeout;
      GVariantIter *actions, *hints;
      // The & forms lend pointers into params without copying; the strings become the call's own
      // when they are stored in texts. The two iterators are allocated and must be freed.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &id, &icon, &summary, &body, &actions, &hints, &timeout);
      call.texts = {app, summary, body};
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      reply = g_variant_new("(u)", 7u);
    } else if (m == "ShowItems") {
      GVariantIter* uris;
      const char* startup;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const char* uri;
      while (g_variant_iter_next(uris, "&s", &uri)) call.texts.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    {
      // Recorded before the reply, so that the caller sees it on return.
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
    }
    // Takes over inv and the floating reply. For ShowItems reply is still null, which GDBus sends
    // as an empty result, as its description has no output argument.
    g_dbus_method_invocation_return_value(inv, reply);
  }

  std::vector<std::string> caps_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;  // guards calls_
  std::vector<Call> calls_;
};

TEST(Bus, NotificationTextsPlainAndMarkup) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  // The third case sits one character over each limit: 121 letters become 119 plus the ellipsis,
  // which makes 120. Its body first loses two leading spaces, then 301 letters become 299 plus the
  // ellipsis. The second case expects escaping because body-markup is announced; the first sends
  // the same text unescaped.
  struct Case {
    std::vector<std::string> caps;
    std::string title, body, want_title, want_body;
  } cases[] = {
      {{"body"}, "New mail", "a <b> & c", "New mail", "a <b> & c"},
      {{"body", "body-markup"}, "New mail", "a <b> & c", "New mail", "a &lt;b&gt; &amp; c"},
      {{},
       std::string(121, 'T'),
       "  " + std::string(301, 'b'),
       std::string(119, 'T') + "\u2026",
       std::string(299, 'b') + "\u2026"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the capabilities differ and the list of calls starts empty.
    FakeServices services(bus.address(), c.caps, false);
    notify(c.title, c.body);
    auto calls = services.calls();
    // notify asks for the capabilities before it sends, since they decide whether the body is
    // escaped; hence two calls in this order.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GetCapabilities");
    EXPECT_EQ(calls[1].method, "Notify");
    EXPECT_EQ(calls[1].texts, (std::vector<std::string>{"Corvane", c.want_title, c.want_body}));
  }
}

TEST(Bus, NotificationWithoutServerFails) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  try {
    notify("Title", "Body");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // Only the prefix that notify adds is compared, because the rest is the bus's own wording.
    EXPECT_TRUE(e.text().starts_with("desktop notification: ")) << e.text();
  }
}

TEST(Bus, RevealAsksTheFileManager) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started";
  TempDir work;
  // The space in the name shows that the path is turned into a proper URI: it must arrive as %20.
  write_text(work / "Bericht 1.pdf", "x");
  FakeServices services(bus.address(), {}, true);
  reveal(work / "Bericht 1.pdf");
  auto calls = services.calls();
  // A single call means that ShowItems was the only request made to the services; reveal does not
  // ask for capabilities.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[0].texts, std::vector<std::string>{"file://" + (work / "Bericht%201.pdf").string()});
}

}  // namespace
}  // namespace corvane::desktop
