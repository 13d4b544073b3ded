/*
 * Runs the service host against real child processes: a Python script speaks the line protocol and
 * misbehaves as its first argument tells it. The fixture wires a plug-in manager on a temporary
 * folder, a fake dispatcher, a log file and a list of emitted events to one host. Most tests write
 * a plug-in to disk, enable it, call sync() and poll until the wanted state appears, because start
 * and restart happen in the background. They then drive the script through page calls and judge
 * the outcome by its answers, the files it leaves in its data folder and the log text. Two small
 * tests at the end check the log limiter and the cutting of log text directly.
 */
#include "plugins/service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "config/store.h"
#include "plugins/process.h"
#include "support/zip_builder.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvane::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service program speaking the protocol line by line; its first argument
// picks how it misbehaves.
constexpr const char* kServiceScript = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
data_dir = os.environ.get("CORVANE_PLUGIN_DATA", ".")
out = sys.stdout

def send(msg):
    msg["jsonrpc"] = "2.0"
    out.write(json.dumps(msg) + "\n")
    out.flush()

def reply(req, result):
    send({"id": req["id"], "result": result})

if mode == "crash":
    sys.stderr.write("crashing\n")
    sys.exit(3)

events, responses, waiting = [], [], {}
for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if method is None:
        if msg.get("id") in waiting:
            reply(waiting.pop(msg["id"]), msg)
        else:
            responses.append(msg)
        continue
    params = msg.get("params")
    if method == "initialize":
        if mode == "init-error":
            send({"id": msg["id"], "error": {"code": 7, "message": "not today"}})
            continue
        with open(os.path.join(data_dir, "init.json"), "w") as f:
            env = {k: os.environ.get(k) for k in ("CORVANE_PLUGIN_ID", "CORVANE_PLUGIN_DATA", "CORVANE_API_VERSION")}
            json.dump({"params": params, "cwd": os.getcwd(), "env": env, "args": sys.argv[1:]}, f)
        sys.stderr.write("   hello-stderr   \n")
        sys.stderr.flush()
        if mode == "no-result":
            send({"id": msg["id"]})
        else:
            reply(msg, None)
    elif method == "shutdown":
        open(os.path.join(data_dir, "shutdown"), "w").close()
        if mode == "stubborn":
            child = subprocess.Popen(["sleep", "600"])
            with open(os.path.join(data_dir, "child.pid"), "w") as f:
                f.write(str(child.pid))
            reply(msg, None)
            while True:
                time.sleep(1)
        reply(msg, None)
    elif method == "event":
        events.append(params)
    elif method == "echo":
        reply(msg, params)
    elif method == "collected":
        reply(msg, {"events": events, "responses": responses})
    elif method == "ask":
        waiting[params["id"]] = msg
        send({"id": params["id"], "method": params["method"], "params": params.get("params")})
    elif method == "raw":
        for l in params["lines"]:
            out.write(l + "\n")
        out.flush()
        reply(msg, None)
    elif method in ("emit", "log"):
        send({"method": method, "params": params})
        reply(msg, None)
    elif method == "flood":
        for i in range(params["n"]):
            send({"id": 1000 + i, "method": "block", "params": {}})
        reply(msg, None)
    elif method == "silent":
        pass
    elif method == "stderr":
        sys.stderr.write(params["text"])
        sys.stderr.flush()
        reply(msg, None)
    elif method == "big":
        out.write("x" * params["n"] + "\n")
        out.flush()
        reply(msg, None)
    else:
        send({"id": msg["id"], "error": {"code": -32601, "message": "no " + method}})
)PY";

// Stands in for the API. Requests are recorded and then, depending on the method name, held,
// failed or echoed. The members are guarded by mu_, since requests arrive while the test body
// reads the counters.
class FakeDispatcher : public Dispatcher {
 public:
  Json dispatch(const Context& ctx, const Plugin& plugin, const std::string& method, const Json& params) override {
    std::unique_lock lock(mu_);
    // Recorded before any branch, so failing and blocked requests are listed too.
    calls.emplace_back(method, params);
    if (method == "block") {
      ++blocked;
      cv_.notify_all();
      // The wait below tests ctx.done() only when woken, so the end of the context has to notify
      // it.
      auto reg = ctx.on_cancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      // Waiting frees mu_, which lets further requests enter and block at the same time.
      cv_.wait(lock, [&] { return released || ctx.done(); });
      return "released";
    }
    if (method == "fail.rpc") throw RpcError(rpc_code::permission_denied, R"(permission "files.write" missing)");
    if (method == "fail.plain") throw Error("disk on fire");
    if (method == "fail.coded") throw Error("no such file", ErrorCode::not_found);
    // Echoes what arrived, so a test can see which plug-in, method and params the host passed on.
    Json out = Json::object();
    out["plugin"] = plugin.id;
    out["method"] = method;
    out["params"] = params;
    return out;
  }

  // Lasting: "block" requests that come later return at once as well.
  void release() {
    std::lock_guard lock(mu_);
    released = true;
    cv_.notify_all();
  }

  // Counts the "block" requests that have entered so far; it does not go down when they are
  // released.
  int blocked_count() {
    std::lock_guard lock(mu_);
    return blocked;
  }

  // Returns a copy, so the caller can inspect it without the lock.
  std::vector<std::pair<std::string, Json>> call_list() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> calls;
  int blocked = 0;
  bool released = false;
};

struct Emitted {
  std::string plugin, event;
  Json data;
};

using corvane::testing::eventually;

// The mode becomes the script's first argument. The platform is the key under which the program is
// listed, so a foreign key gives a plug-in with no program for this machine.
Json manifest(const std::string& id, const std::string& version, const std::vector<std::string>& perms,
              const std::string& mode, const std::string& platform = "linux") {
  Json m = Json::object();
  m["id"] = id;
  m["name"] = "Service " + id;
  m["version"] = version;
  m["apiVersion"] = "1.6";
  m["permissions"] = perms;
  m["service"] = Json::object();
  m["service"]["executable"][platform] = "bin/service.py";
  m["service"]["args"] = Json::array({mode});
  return m;
}

class ServiceHostTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the folder first, then the
  // configuration and log file inside it, then the logger and the manager that use them.
  ServiceHostTest()
      : cfg(config::open(tmp / "cfg")),
        log_fd(::open((tmp / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        logger(std::make_shared<LogSink>(std::vector<int>{log_fd}, LogLevel::debug)),
        m(*cfg, logger) {
    host = std::make_unique<ServiceHost>(
        m, dispatcher,
        [this](const std::string& plugin, const std::string& event, const Json& data) {
          // The callback runs outside the test body, which reads the list under the same mutex.
          std::lock_guard lock(emit_mu);
          emitted.push_back({plugin, event, data});
        },
        logger, "9.9.9");
  }

  ~ServiceHostTest() override {
    // The order matters: blocked requests are let go first, then the host stops its services, and
    // the log descriptor is closed last because stopping still writes log lines.
    dispatcher.release();
    host.reset();
    ::close(log_fd);
  }

  // Places the plug-in straight into the manager's folder, without the installation path;
  // InstallingANewVersionReplacesTheService covers that one.
  void write_plugin(const Json& man) {
    auto root = m.dir() / man["id"].get<std::string>();
    corvane::testing::write_text(root / "corvane-plugin.json", json::dump(man));
    corvane::testing::write_text(root / "bin/service.py", kServiceScript);
    // Left without the execute bit, so each start from this folder also relies on the host adding
    // it.
    fs::permissions(root / "bin/service.py", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Installs, enables and starts a service; waits until it runs.
  void start(const std::string& id, std::vector<std::string> perms = {"process"}, const std::string& mode = "normal") {
    write_plugin(manifest(id, "1.0.0", perms, mode));
    m.set_enabled(id, true);
    host->sync();
    ASSERT_TRUE(eventually([&] { return state(id) == "running"; })) << id << ": " << json::encode(status(id));
  }

  // An unlisted id fails the test but still returns an empty Plugin. That has no service, so
  // status() then yields a default ServiceStatus instead of throwing.
  Plugin entry(const std::string& id) {
    for (auto& p : m.list()) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << id << " is not listed";
    return {};
  }
  ServiceStatus status(const std::string& id) { return host->status(entry(id)).value_or(ServiceStatus{}); }
  std::string state(const std::string& id) { return status(id).state; }

  // Uses a context without a deadline of its own, so the host's call limit of 60 s applies.
  Json call(const std::string& id, const std::string& method, const Json& params = Json::object()) {
    return host->call(Context(), id, method, params);
  }

  std::string log_text() { return read_file(tmp / "log.txt"); }

  corvane::testing::TempDir tmp;
  std::unique_ptr<config::Store> cfg;
  int log_fd;
  Logger logger;
  Manager m;
  FakeDispatcher dispatcher;
  std::mutex emit_mu;
  std::vector<Emitted> emitted;
  std::unique_ptr<ServiceHost> host;
};

// Returns the code of the RpcError that fn throws, or 0 if it throws nothing. Other exceptions
// pass through and fail the test.
int rpc_code_of(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const RpcError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  return 0;
}

// Covers the whole way of a healthy start: file mode, initialize parameters, environment, working
// directory, page calls and standard error.
TEST_F(ServiceHostTest, StartsWithEnvironmentAndServesPageCalls) {
  start("com.example.svc", {"mail.read", "process"});
  auto root = fs::absolute(m.dir() / "com.example.svc");
  // The file was written with mode 0600; the host has to have made it 0700.
  EXPECT_EQ(fs::status(root / "bin/service.py").permissions() & fs::perms::all, fs::perms::owner_all);

  auto data_dir = m.service_data_dir("com.example.svc");
  auto init = json::parse(read_file(data_dir / "init.json"));
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      json::dump(init["params"]),
      R"({"apiVersion":"1.6","arch":")" + std::string(platform_arch()) + R"(","corvaneVersion":"9.9.9","dataDir":)" +
          json::dump(Json(data_dir.string())) + R"(,"os":")" + std::string(platform_os()) +
          R"(","permissions":["mail.read","process"],"plugin":{"id":"com.example.svc","name":"Service com.example.svc","version":"1.0.0"}})");
  EXPECT_EQ(init["cwd"], root.string());
  EXPECT_EQ(init["args"], Json::array({"normal"}));
  EXPECT_EQ(init["env"]["CORVANE_PLUGIN_ID"], "com.example.svc");
  EXPECT_EQ(init["env"]["CORVANE_PLUGIN_DATA"], data_dir.string());
  EXPECT_EQ(init["env"]["CORVANE_API_VERSION"], "1.6");

  auto st = status("com.example.svc");
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(st.restarts, 0);
  EXPECT_EQ(call("com.example.svc", "echo", json::parse(R"({"a":[1,"x"]})")), json::parse(R"({"a":[1,"x"]})"));
  // Null params reach the service as an empty object, which the script echoes back.
  EXPECT_EQ(call("com.example.svc", "echo", nullptr), Json::object());

  std::string msg;
  // An error sent by the service keeps its own code and message on the way to the page.
  EXPECT_EQ(rpc_code_of([&] { call("com.example.svc", "nope"); }, &msg), -32601);
  EXPECT_EQ(msg, "no nope");

  // Standard error becomes log text, trimmed.
  EXPECT_TRUE(eventually([&] { return log_text().find("msg=hello-stderr") != std::string::npos; }));
  EXPECT_NE(log_text().find("msg=hello-stderr component=plugin-services plugin=com.example.svc source=stderr"),
            std::string::npos)
      << log_text();
}

// The first three names are reserved for the host; "1abc" and "a b" are not well-formed method
// names. Either way the call ends with -32600.
TEST_F(ServiceHostTest, PageCallsAreChecked) {
  start("com.example.svc");
  for (const char* method : {"shutdown", "initialize", "event", "1abc", "a b"}) {
    std::string msg;
    EXPECT_EQ(rpc_code_of([&] { call("com.example.svc", method); }, &msg), -32600) << method;
    EXPECT_EQ(msg, "invalid method name " + quote(method));
  }
  std::string msg;
  // A plug-in the host does not know gives the same error as one whose service is down.
  EXPECT_EQ(rpc_code_of([&] { call("com.example.none", "echo"); }, &msg), -32003);
  EXPECT_EQ(msg, R"(the service of "com.example.none" is not running)");
  EXPECT_TRUE(dispatcher.call_list().empty());
}

// Each request makes a round trip: the page call "ask" makes the script send its own request with
// id "a", the dispatcher serves it, and the script returns the complete response message as the
// result of the page call.
TEST_F(ServiceHostTest, ServiceRequestsReachTheDispatcher) {
  start("com.example.svc", {"mail.read", "process"});
  auto ask = [&](const std::string& method, const Json& params) {
    Json p = Json::object();
    p["id"] = "a";
    p["method"] = method;
    p["params"] = params;
    return call("com.example.svc", "ask", p);
  };
  EXPECT_EQ(
      ask("mail.list", json::parse(R"({"x":1})")),
      json::parse(
          R"({"jsonrpc":"2.0","id":"a","result":{"plugin":"com.example.svc","method":"mail.list","params":{"x":1}}})"));
  EXPECT_EQ(ask("mail.get", nullptr)["result"]["params"], Json::object());
  EXPECT_EQ(ask("fail.rpc", nullptr)["error"],
            json::parse(R"({"code":-32001,"message":"permission \"files.write\" missing"})"));
  // Other errors keep the code the page would get beside the text.
  EXPECT_EQ(ask("fail.plain", nullptr)["error"],
            json::parse(R"({"code":-32000,"message":"disk on fire","data":{"code":"internal"}})"));
  // The code of an ordinary Error travels in data.code, while the JSON-RPC code stays -32000; an
  // Error without a code shows up there as "internal".
  EXPECT_EQ(ask("fail.coded", nullptr)["error"],
            json::parse(R"({"code":-32000,"message":"no such file","data":{"code":"not_found"}})"));
}

// Six lines go in and two answers come back. The array gets -32700 and the object with neither
// method nor result gets -32600, both with a null id. The two responses nobody waits for, the
// message with a null id and the blank line draw no answer.
TEST_F(ServiceHostTest, MalformedInputIsAnsweredOrIgnored) {
  start("com.example.svc");
  Json lines = Json::array({"[1,2]", R"({"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","id":99,"result":1})",
                            R"({"jsonrpc":"2.0","id":"1","result":1})",
                            R"({"jsonrpc":"2.0","id":null,"method":"note.only"})", "   \r"});
  call("com.example.svc", "raw", Json{{"lines", lines}});
  auto responses = call("com.example.svc", "collected")["responses"];
  ASSERT_EQ(responses.size(), 2u) << responses.dump();
  EXPECT_EQ(responses[0]["id"], nullptr);
  EXPECT_EQ(responses[0]["error"]["code"], -32700);
  EXPECT_TRUE(responses[0]["error"]["message"].get<std::string>().starts_with("invalid JSON: "));
  EXPECT_EQ(
      responses[1],
      json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"neither request nor response"}})"));
  EXPECT_TRUE(dispatcher.call_list().empty());
  // Bad lines are not a reason to stop the service.
  EXPECT_EQ(state("com.example.svc"), "running");
  EXPECT_NE(log_text().find("level=WARN msg=\"service sent invalid JSON\""), std::string::npos);
}

// Two of the six emits get through. The others each leave one warning: data that is too big, a
// name with a space, a name of 65 characters and a name that is not a string.
TEST_F(ServiceHostTest, EmitAndLogNotifications) {
  start("com.example.svc");
  auto emit = [&](const Json& event, const Json& data) {
    Json p = Json::object();
    p["event"] = event;
    p["data"] = data;
    call("com.example.svc", "emit", p);
  };
  emit("ping", json::parse(R"({"n":1})"));
  // The two quotation marks count: 65,534 characters plus 2 make 65,536 bytes.
  emit("exact", std::string(65534, 'd'));    // 65,536 bytes of JSON
  emit("too.big", std::string(65535, 'd'));  // one byte more
  emit("a b", 1);
  emit(std::string(65, 'e'), 1);
  emit(5, 1);
  {
    std::lock_guard lock(emit_mu);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].plugin, "com.example.svc");
    EXPECT_EQ(emitted[0].event, "ping");
    EXPECT_EQ(emitted[0].data, json::parse(R"({"n":1})"));
    EXPECT_EQ(emitted[1].event, "exact");
  }
  auto log = log_text();
  size_t warnings = 0;
  // Moving on by one after each hit makes the search find the next occurrence instead of the same
  // one again.
  for (size_t pos = 0; (pos = log.find("service sent an invalid emit notification", pos)) != std::string::npos; ++pos)
    ++warnings;
  EXPECT_EQ(warnings, 4u);

  auto send_log = [&](const std::string& level, const std::string& message) {
    call("com.example.svc", "log", Json{{"level", level}, {"message", message}});
  };
  // "WARNING" is logged as WARN and "trace" as INFO. The third message is one byte over the limit
  // of 2000 and must be cut.
  send_log("WARNING", "careful");
  send_log("trace", "fine");
  send_log("error", std::string(2001, 'y'));
  log = log_text();
  EXPECT_NE(log.find("level=WARN msg=careful component=plugin-services plugin=com.example.svc source=service"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=fine "), std::string::npos);
  EXPECT_NE(log.find(std::string(2000, 'y') + "…"), std::string::npos);
  EXPECT_EQ(log.find(std::string(2001, 'y')), std::string::npos);
}

// The first plug-in holds "files.read", so it gets the file event and also accounts.changed, which
// any read permission allows. The second holds "mail.compose", which does not end in ".read", so
// it sees none of the bus events and receives only what notify_plugin() sends it.
TEST_F(ServiceHostTest, EventsReachEntitledServices) {
  start("com.example.files", {"files.read", "process"});
  start("com.example.compose", {"mail.compose", "process"});
  host->event("accounts.changed", "acc1", json::parse(R"({"x":1})"));
  // The "account" inside the data must give way to the account argument, acc1.
  host->event("files.changed", "acc1", json::parse(R"({"path":"/p","account":"other"})"));
  host->event("mail.sent", "acc1", json::parse(R"({"subject":"Hi"})"));
  // This type is not in the table of service events, so nobody receives it.
  host->event("plugin.event", "", json::parse(R"({"plugin":"x"})"));
  host->event("calendar.changed", "acc1", "not an object");
  host->notify_plugin("com.example.compose", "compose.click", json::parse(R"({"id":"btn"})"));

  EXPECT_EQ(call("com.example.files", "collected")["events"],
            json::parse(R"([{"data":{"account":"acc1","x":1},"event":"accounts.changed"},)"
                        R"({"data":{"account":"acc1","path":"/p"},"event":"files.changed"}])"));
  EXPECT_EQ(call("com.example.compose", "collected")["events"],
            json::parse(R"([{"data":{"id":"btn"},"event":"compose.click"}])"));
}

// The caller's 200 ms are shorter than the host's limit of 60 s, so they decide. The script reads
// "silent" and does not answer.
TEST_F(ServiceHostTest, UnansweredCallEndsAtTheCallersDeadline) {
  start("com.example.svc");
  std::string msg;
  auto code = rpc_code_of(
      [&] { host->call(Context().with_timeout(200ms), "com.example.svc", "silent", Json::object()); }, &msg);
  EXPECT_EQ(code, -32000);
  EXPECT_EQ(msg, R"(the service did not answer "silent" in time)");
  // The service is still served afterwards.
  EXPECT_EQ(call("com.example.svc", "echo", json::parse(R"({"k":1})")), json::parse(R"({"k":1})"));
}

// The line of 65,537 characters ends the logging of standard error for this process: the line
// before it is logged, while the line itself and all later ones are not. The service goes on
// answering calls.
TEST_F(ServiceHostTest, OverlongStandardErrorLineEndsErrorLogging) {
  start("com.example.svc");
  call("com.example.svc", "stderr", Json{{"text", "short-line\n" + std::string(65537, 'z') + "\nafter-line\n"}});
  ASSERT_TRUE(eventually([&] { return log_text().find("msg=short-line") != std::string::npos; }));
  call("com.example.svc", "stderr", Json{{"text", "later-line\n"}});
  EXPECT_EQ(call("com.example.svc", "echo", json::parse(R"({"k":1})")), json::parse(R"({"k":1})"));
  auto log = log_text();
  EXPECT_EQ(log.find("zzzz"), std::string::npos);
  EXPECT_EQ(log.find("after-line"), std::string::npos);
  EXPECT_EQ(log.find("later-line"), std::string::npos);
}

// The script sends ids 1000 to 1016. Sixteen requests block in the dispatcher, so the last one,
// 1016, is turned away.
TEST_F(ServiceHostTest, SeventeenthConcurrentRequestIsRefused) {
  start("com.example.svc");
  call("com.example.svc", "flood", Json{{"n", 17}});
  ASSERT_TRUE(eventually([&] { return dispatcher.blocked_count() == 16; }));
  Json responses;
  // The refusal is the one answer that can arrive now, as the other sixteen requests are still
  // blocked.
  ASSERT_TRUE(eventually([&] {
    responses = call("com.example.svc", "collected")["responses"];
    return !responses.empty();
  }));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(
      responses[0],
      json::parse(
          R"J({"jsonrpc":"2.0","id":1016,"error":{"code":-32002,"message":"too many concurrent requests (max. 16)"}})J"));
  dispatcher.release();
  // The sixteen released requests add their answers to the refusal, which makes 17.
  ASSERT_TRUE(eventually([&] { return call("com.example.svc", "collected")["responses"].size() == 17; }));
  EXPECT_EQ(call("com.example.svc", "collected")["responses"][1]["result"], "released");
}

// Enabling again creates a new Service, hence another pid and a restart count of 0.
TEST_F(ServiceHostTest, DisableStopsAndEnableStartsAfresh) {
  start("com.example.svc");
  auto first_pid = status("com.example.svc").pid;
  m.set_enabled("com.example.svc", false);
  host->sync();
  // Needs no polling, because sync() returns after the old service has been shut down.
  EXPECT_EQ(state("com.example.svc"), "stopped");
  auto data_dir = m.service_data_dir("com.example.svc");
  // The script writes this file when it receives "shutdown", so the program was asked to end and
  // not merely killed.
  EXPECT_TRUE(fs::exists(data_dir / "shutdown"));
  EXPECT_EQ(rpc_code_of([&] { call("com.example.svc", "echo"); }), -32003);

  m.set_enabled("com.example.svc", true);
  host->sync();
  ASSERT_TRUE(eventually([&] { return state("com.example.svc") == "running"; }));
  EXPECT_NE(status("com.example.svc").pid, first_pid);
  EXPECT_EQ(status("com.example.svc").restarts, 0);
}

// In this mode the script answers "shutdown" but then sleeps on, having started a child that would
// live for 600 s. Both have to be gone in the end.
TEST_F(ServiceHostTest, StubbornServiceIsKilledWithItsChildren) {
  start("com.example.svc", {"process"}, "stubborn");
  m.set_enabled("com.example.svc", false);
  host->sync();  // returns once the program is gone
  EXPECT_EQ(state("com.example.svc"), "stopped");
  EXPECT_NE(log_text().find("service did not exit, killing it"), std::string::npos);
  auto pid_text = read_file(m.service_data_dir("com.example.svc") / "child.pid");
  auto gone = [&] {
    // A killed child may remain as a zombie until it is reaped. State Z, which follows the
    // bracketed command name in the stat file, therefore counts as gone.
    auto stat = read_file_if_exists("/proc/" + pid_text + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(eventually(gone)) << "child " << pid_text << " still running";
}

// Two answers to initialize: an error, which counts as a failed start, and a response with no
// result, which is accepted, since start() waits for that service to be running.
TEST_F(ServiceHostTest, InitializeAnswers) {
  write_plugin(manifest("com.example.bad", "1.0.0", {"process"}, "init-error"));
  m.set_enabled("com.example.bad", true);
  start("com.example.noresult", {"process"}, "no-result");  // syncs both
  ASSERT_TRUE(eventually([&] { return state("com.example.bad") == "restarting"; }));
  auto st = status("com.example.bad");
  EXPECT_EQ(st.error, "initialize: not today");
  EXPECT_EQ(st.pid, 0);
  // A lower bound, because further restarts may happen between the two status queries.
  EXPECT_GE(st.restarts, 1);
}

// The script leaves with status 3 before it reads a line, so every start fails. After five
// restarts the sixth failure is final. The waits alone take 31 s, which is why the polling limit
// is raised to 90 s.
TEST_F(ServiceHostTest, CrashingServiceBacksOffThenFails) {
  write_plugin(manifest("com.example.crash", "1.0.0", {"process"}, "crash"));
  m.set_enabled("com.example.crash", true);
  host->sync();
  ASSERT_TRUE(eventually([&] { return state("com.example.crash") == "restarting"; }));
  EXPECT_EQ(status("com.example.crash").error, "process ended: exit status 3");
  // 1 + 2 + 4 + 8 + 16 s of back-off before the sixth failure.
  ASSERT_TRUE(eventually([&] { return state("com.example.crash") == "failed"; }, 90s));
  auto st = status("com.example.crash");
  EXPECT_EQ(st.error, "process ended: exit status 3");
  EXPECT_EQ(st.restarts, 5);
  auto log = log_text();
  // The fifth and last delay: 1 s doubled four times.
  EXPECT_NE(log.find("delay=16s"), std::string::npos);
  EXPECT_NE(log.find("service failed repeatedly, giving up"), std::string::npos);
  EXPECT_NE(log.find("msg=crashing"), std::string::npos);
  // An unchanged plug-in stays failed.
  host->sync();
  EXPECT_EQ(state("com.example.crash"), "failed");
}

TEST_F(ServiceHostTest, NoProgramForThisPlatform) {
  write_plugin(manifest("com.example.win", "1.0.0", {"process"}, "normal", "windows-amd64"));
  m.set_enabled("com.example.win", true);
  host->sync();
  auto st = status("com.example.win");
  EXPECT_EQ(st.state, "unavailable");
  EXPECT_EQ(st.error, fmt::format("no program for {}/{}", platform_os(), platform_arch()));
  EXPECT_FALSE(fs::exists(m.service_data_dir("com.example.win") / "init.json"));
  // No service at all: no status.
  Plugin plain;
  EXPECT_FALSE(host->status(plain));
}

// The limit is inclusive. A line of exactly kMaxLine bytes is read and answered as invalid JSON,
// while one byte more gets the process killed.
TEST_F(ServiceHostTest, OversizedLineKillsTheService) {
  start("com.example.svc");
  call("com.example.svc", "big", Json{{"n", Process::kMaxLine}});
  auto responses = call("com.example.svc", "collected")["responses"];
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["error"]["code"], -32700);

  // The call still waiting for its answer ends with "not running" when the process dies.
  EXPECT_EQ(rpc_code_of([&] { call("com.example.svc", "big", Json{{"n", Process::kMaxLine + 1}}); }), -32003);
  ASSERT_TRUE(eventually([&] { return state("com.example.svc") == "restarting"; }));
  EXPECT_EQ(status("com.example.svc").error, "process ended: signal: killed");
  EXPECT_NE(log_text().find("service sent an oversized message, stopping it"), std::string::npos);
}

// Covers the hook the host installs in the manager: installing over a running plug-in stops its
// service before the files change.
TEST_F(ServiceHostTest, InstallingANewVersionReplacesTheService) {
  auto package = [&](const std::string& version) {
    return testing::make_zip(
        {{"corvane-plugin.json", json::dump(manifest("com.example.up", version, {"process"}, "normal"))},
         {"bin/service.py", kServiceScript}});
  };
  m.install(package("1.0.0"));
  m.set_enabled("com.example.up", true);
  host->sync();
  ASSERT_TRUE(eventually([&] { return state("com.example.up") == "running"; }));
  m.install(package("2.0.0"));  // stops the old program before the folders are swapped
  EXPECT_TRUE(fs::exists(m.service_data_dir("com.example.up") / "shutdown"));
  // The hook took the service out of the host's map, so it counts as stopped until the next sync()
  // starts the new version.
  EXPECT_EQ(state("com.example.up"), "stopped");
  host->sync();
  ASSERT_TRUE(eventually([&] { return state("com.example.up") == "running"; }));
  auto init = json::parse(read_file(m.service_data_dir("com.example.up") / "init.json"));
  // The file was written again by the new program, which was told the new version.
  EXPECT_EQ(init["params"]["plugin"]["version"], "2.0.0");
}

// After close() the plug-in is still enabled, yet sync() must not bring it back. The fixture's
// destructor closes the host a second time.
TEST_F(ServiceHostTest, CloseStopsEverythingAndSyncStartsNothing) {
  start("com.example.svc");
  host->close();
  EXPECT_EQ(state("com.example.svc"), "stopped");
  host->sync();
  EXPECT_EQ(state("com.example.svc"), "stopped");
  EXPECT_EQ(rpc_code_of([&] { call("com.example.svc", "echo"); }), -32003);
}

TEST(ServiceLogLimiterTest, FixedWindow) {
  Limiter limit(300, std::chrono::seconds(60));
  auto t0 = Limiter::Clock::now();
  // The times run from 0 to 59 s five times over, so they also step backwards; all 300 count
  // towards the same window.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(limit.allow_at(t0 + std::chrono::seconds(i % 60)));
  EXPECT_FALSE(limit.allow_at(t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(limit.allow_at(t0 + std::chrono::seconds(60)));  // not more than the interval yet
  // At 61 s more than the interval has passed since the window began, so a new one opens and the
  // count starts over.
  EXPECT_TRUE(limit.allow_at(t0 + std::chrono::seconds(61)));
}

// The limit applies to the original text; the ellipsis comes on top of the 2000 bytes kept.
TEST(ServiceLogTextTest, CutsAfter2000Bytes) {
  EXPECT_EQ(truncate_log_text(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(truncate_log_text(std::string(2001, 'a')), std::string(2000, 'a') + "…");
}

}  // namespace
}  // namespace corvane::plugins
