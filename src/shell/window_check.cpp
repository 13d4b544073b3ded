// Opens the real window on a small page under a virtual display, checks
// through screenshots that the page is shown and that a forwarded key
// reaches it, hands a URL over, and ends the window with SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/desktop.h"
#include "base/error.h"
#include "base/file.h"
#include "base/thread.h"
#include "shell/window.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using corvane::testing::run_program;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using Clock = std::chrono::steady_clock;

class RecordingSink : public corvane::api::AppEventSink {
 public:
  void open_urls(const std::vector<std::string>& urls) override {
    std::lock_guard lock(mu_);
    for (const auto& u : urls) urls_.push_back(u);
  }
  void show_backstage(const std::string& section) override {
    std::lock_guard lock(mu_);
    sections_.push_back(section);
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  std::vector<std::string> sections() {
    std::lock_guard lock(mu_);
    return sections_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<std::string> sections_;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The share of the screen in the given colour, from a fresh screenshot.
double colour_share(const std::string& shot, const std::string& colour) {
  if (std::system(("xwd -root -silent | convert xwd:- " + shot).c_str()) != 0) return 0;
  std::string share = run("convert " + shot + " -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
                          "' -format '%[fx:mean]' info:");
  return std::atof(share.c_str());
}

// The share of the screen that is not the empty (black) root window.
double drawn_share(const std::string& shot) {
  if (std::system(("xwd -root -silent | convert xwd:- " + shot).c_str()) != 0) return 0;
  std::string share = run("convert " + shot + " -fill white +opaque black -format '%[fx:mean]' info:");
  return std::atof(share.c_str());
}

// Waits (up to a generous deadline, for slow machines) until pred holds.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds deadline) {
  auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shot = argc > 1 ? argv[1] : "shot.png";
  std::string mode = argc > 2 ? argv[2] : "full";
  TempDir config;
  if (mode == "early-quit") {
    // A quit before the loop ends the run without a loop and without saving.
    corvane::shell::request_quit();
    RecordingSink sink;
    corvane::shell::open_window("data:text/html,x", false, &sink, config.path());
    if (std::filesystem::exists(config / "window.json")) {
      std::fprintf(stderr, "FAIL: window.json written without a loop\n");
      return 1;
    }
    std::printf("quit before the loop honoured\n");
    return 0;
  }
  if (mode == "fatal") {
    // The start-failure alert shows and returns once dismissed.
    std::atomic<bool> shown{false};
    std::atomic<bool> dismissed{false};
    // A loaded machine may draw the alert late, or drop a key press sent
    // before the alert has focus: press again until it is gone.
    corvane::OwnedThread dismisser("dismisser", [&] {
      wait_for(
          [&] {
            if (drawn_share(shot) > 0.01) shown = true;
            return shown || dismissed;
          },
          std::chrono::seconds(240));
      while (!dismissed) {
        run_program({"xdotool", "mousemove", "5", "5", "key", "Return"});
        wait_for([&] { return dismissed.load(); }, std::chrono::seconds(2));
      }
    });
    corvane::shell::show_fatal(corvane::Error("open log file: permission denied"));
    dismissed = true;
    dismisser.join();
    if (!shown) {
      std::fprintf(stderr, "FAIL: the alert never appeared\n");
      return 1;
    }
    std::printf("alert shown and dismissed\n");
    return 0;
  }
  if (mode == "slow-save" || mode == "hung-page") {
    // A quit waits for a page that is still saving past the silence bound,
    // and still ends a page that never answers.
    const bool hung = mode == "hung-page";
    const std::string save = hung ? "async function(){for(;;){}}"
                                  : "async function(){await new Promise(function(r){setTimeout(r,28000)});return true}";
    const std::string page =
        "data:text/html,<body style='background:%233366cc'><script>window.corvaneBeforeQuit=" + save +
        "</script></body>";
    RecordingSink sink;
    std::atomic<bool> shown{false};
    Clock::time_point asked{};
    corvane::OwnedThread quitter("quitter", [&] {
      shown = wait_for([&] { return colour_share(shot, "#3366cc") > 0.2; }, std::chrono::seconds(240));
      asked = Clock::now();
      corvane::shell::request_quit();
    });
    corvane::shell::open_window(page, false, &sink, config.path());
    auto ended = Clock::now();
    quitter.join();
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(ended - asked).count();
    if (!shown) {
      std::fprintf(stderr, "FAIL: the page never appeared on the screen\n");
      return 1;
    }
    if (!hung && waited < 28) {
      std::fprintf(stderr, "FAIL: the quit ended after %llds, before the page had saved\n",
                   static_cast<long long>(waited));
      return 1;
    }
    std::printf(hung ? "a hung page ends the quit after %llds\n" : "the quit waited %llds for the page to save\n",
                static_cast<long long>(waited));
    return 0;
  }
  if (mode == "fit") {
    // A saved size larger than the screen is reduced to the screen's usable area.
    write_text(config / "window.json", R"({"width":5000,"height":3000})");
    RecordingSink sink;
    std::atomic<bool> shown{false};
    corvane::OwnedThread closer("closer", [&] {
      // The white page fills (nearly) the whole screen once the window is fitted.
      shown = wait_for([&] { return colour_share(shot, "#ffffff") > 0.8; }, std::chrono::seconds(240));
      ::kill(::getpid(), SIGTERM);
    });
    corvane::shell::open_window("data:text/html,<body style='background:%23fff'>", false, &sink, config.path());
    closer.join();
    if (!shown) {
      std::fprintf(stderr, "FAIL: the fitted window never filled the screen\n");
      return 1;
    }
    std::string saved = corvane::read_file(config / "window.json");
    if (saved != R"({"width":1360,"height":900})") {
      std::fprintf(stderr, "FAIL: window.json holds %s\n", saved.c_str());
      return 1;
    }
    std::printf("oversized window fitted to the screen\n");
    return 0;
  }
  write_text(config / "window.json", R"({"width":900,"height":600})");
  const std::string page =
      "data:text/html,<html><body style='margin:0;height:100vh;background:%233366cc'>"
      "<script>window.corvaneFrameKey=function(k){if(k.key==='Escape'&&!k.ctrlKey)"
      "document.body.style.background='%2322aa44';}</script></body></html>";
  RecordingSink sink;
  std::atomic<bool> failed{false};
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    failed = true;
    corvane::shell::request_quit();
  };

  corvane::OwnedThread driver("driver", [&] {
    if (!wait_for([&] { return colour_share(shot, "#3366cc") > 0.2; }, std::chrono::seconds(240))) {
      return fail("the page never appeared on the screen (see the screenshot)");
    }
    std::printf("page shown\n");
    if (std::system("command -v xdotool >/dev/null") == 0 && run("xdotool search --name '^Corvane$'").empty()) {
      return fail("no window titled Corvane");
    }

    corvane::shell::url_event("");
    corvane::shell::url_event("mailto:someone@example.org");
    if (!wait_for([&] { return !sink.urls().empty(); }, std::chrono::seconds(30))) {
      return fail("the handed-over URL never reached the sink");
    }
    if (sink.urls() != std::vector<std::string>{"mailto:someone@example.org"}) {
      return fail("the sink got other URLs than the one handed over");
    }
    std::printf("url handed over\n");

    if (std::system("command -v xdotool >/dev/null") == 0) {
      // Under load a key press can arrive before the window has focus:
      // each input is sent again until its effect shows, within a bound.
      bool green = false;
      for (int attempt = 0; attempt < 6 && !green; ++attempt) {
        run_program({"xdotool", "mousemove", "450", "300", "click", "1", "key", "Escape"});
        green = wait_for([&] { return colour_share(shot, "#22aa44") > 0.2; }, std::chrono::seconds(15));
      }
      if (!green) return fail("the forwarded Escape key never reached the page");
      std::printf("key forwarded\n");
      for (int attempt = 0; attempt < 6 && sink.sections().empty(); ++attempt) {
        run_program({"xdotool", "key", "ctrl+comma"});
        wait_for([&] { return !sink.sections().empty(); }, std::chrono::seconds(10));
      }
      auto opened = sink.sections();
      if (opened.empty()) return fail("the Settings shortcut never reached the sink");
      for (const auto& section : opened) {
        if (section != "options") return fail("Settings opened another section");
      }
      std::printf("settings shortcut opens the options\n");
      // F10 opens the menu bar's first menu; its first item is About. A slow
      // machine may not have the menu open when Return comes: then again.
      bool about = false;
      for (int attempt = 0; attempt < 5 && !about; ++attempt) {
        std::system("xdotool key F10 sleep 1 key Return");
        about = wait_for([&] { return sink.sections().size() > opened.size(); }, std::chrono::seconds(10));
        if (!about) std::system("xdotool key Escape");
      }
      if (!about) return fail("the About menu item never reached the sink");
      if (sink.sections().back() != "about") return fail("About opened another section");
      std::printf("about menu item opens the about section\n");
    } else {
      std::printf("xdotool missing: key forwarding not checked\n");
    }
    ::kill(::getpid(), SIGTERM);
  });

  corvane::shell::open_window(page, false, &sink, config.path());
  driver.join();
  if (failed) return 1;

  std::string saved = corvane::read_file(config / "window.json");
  if (saved != R"({"width":900,"height":600})") {
    std::fprintf(stderr, "FAIL: window.json holds %s\n", saved.c_str());
    return 1;
  }
  std::printf("window closed, size saved\n");
  return 0;
}
