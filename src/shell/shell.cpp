#include "shell/shell.hpp"

#include <glib.h>

#include <future>
#include <memory>

#include "core/inflight.hpp"

namespace velmor::shell {

std::atomic<bool>& quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}

CloseAction on_close_request(const std::string& label) {
  if (label == "main" && !quitting().load()) return CloseAction::AskInterface;
  return CloseAction::Allow;
}

// Exits once saves and transfers in flight are done, or after about 10 s, so
// quitting never truncates a file being written. Looks again every 50 ms: the
// main loop sleeps in between, so the window keeps drawing meanwhile.
void exit_when_idle(App& app) {
  struct Wait {
    App* app;
    gint64 deadline;
  };
  auto check = [](gpointer p) -> gboolean {
    auto* w = static_cast<Wait*>(p);
    if (inflight::count() > 0 && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
    if (w->app->shell().exit) w->app->shell().exit(0);
    return G_SOURCE_REMOVE;
  };
  auto* w = new Wait{&app, g_get_monotonic_time() + 10 * G_USEC_PER_SEC};
  if (inflight::count() == 0) {
    check(w);
    delete w;
    return;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, check, w, [](gpointer p) { delete static_cast<Wait*>(p); });
}

void register_commands(Dispatcher& d, std::shared_ptr<State> state) {
  d.add<>("app_quit", Runs::Main, {}, [](Call& c) {
    quitting().exchange(true);
    exit_when_idle(c.app);
  });

  d.add<std::string, std::string>("print_open", Runs::Main, {"title", "html"},
                                  [state](Call& c, std::string title, std::string html) {
                                    auto& job = state->print;
                                    {
                                      std::lock_guard<std::mutex> l(job.m);
                                      job.job = std::make_pair(title, std::move(html));
                                    }
                                    if (!c.app.shell().open_print) throw Error("fenêtre d'impression indisponible");
                                    c.app.shell().open_print(title);
                                  });

  d.add<>("print_take", Runs::Main, {}, [state](Call&) -> Json {
    auto& job = state->print;
    std::lock_guard<std::mutex> l(job.m);
    if (!job.job) return nullptr;
    return Json::array({job.job->first, job.job->second});
  });

  // The print dialog and the printing itself run on the main thread; the
  // answer waits for their outcome, so it carries the webview's error text.
  d.add<>("print_now", Runs::Runtime, {}, [](Call& c) {
    if (!c.app.shell().print) throw Error("impression indisponible");
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto result = outcome->get_future();
    Runtime::on_main([app = &c.app, window = c.window, outcome] {
      try {
        app->shell().print(window, [outcome](std::string error) { outcome->set_value(std::move(error)); });
      } catch (const std::exception& e) {
        outcome->set_value(e.what());
      }
    });
    std::string error = result.get();
    if (!error.empty()) throw Error(error);
  });

  d.add<>("opened_take", Runs::Main, {}, [state](Call&) {
    auto& o = state->opened;
    std::lock_guard<std::mutex> l(o.m);
    return std::exchange(o.paths, {});
  });

  d.add<std::optional<std::string>>(
      "choose_open", Runs::Main, {"defaultDir"},
      [](Call&, std::optional<std::string>) -> Json { throw Error("non pris en charge"); });
}

}  // namespace velmor::shell
