// The window's benchmark: what recorded requests cost the UI thread. It runs the real engine and
// gateway in this process with the window on Qt's offscreen platform, against a small fake
// provider on 127.0.0.1, and sends chat requests through the gateway from a client thread, as a
// coding agent would. It prints one JSON object on standard output:
//
//   tab<i>_ui_cpu_ms, tab<i>_widgets   UI-thread CPU and widgets made per recorded request, with
//                                      tab i on screen (60 records)
//   tab<i>_ui_kinstr                   the same in thousands of user-space instructions, steadier
//                                      than CPU time on a busy machine (absent where the kernel
//                                      does not count them)
//   pulse<n>_empty_ms, _empty_widgets  a Pulse that changes nothing, n = 60 or 500 records
//   pulse<n>_one_request_ui_cpu_ms, _one_request_widgets
//                                      one recorded request with 用量 on screen
//   stall_ms           the longest lateness of a 10 ms precise timer while about 50 requests/s flow
//   idle_ui_percent, idle_process_percent   CPU of the idle window, in % of a core
//   tab_switch_ms      the slowest tab switch (switch, layout and paint) with 500 records
//
// Usage: ui_load [--quick]   (run by bench/run.sh; the figures are measured, never asserted)
//        ui_load --tab <i> [--requests <n>] [--records <n>] [--gap <ms>] [--trace]
//                only the recorded requests with tab i on screen (default 200 requests over 60
//                records), long enough to profile the UI thread (the main thread); --trace lists
//                on standard error which widgets painted and laid out per request

#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "shell/shell.hpp"
#include "theme/theme.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPaintEvent>
#include <QTimer>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr const char* kKey = "qv-benchbenchbenchbenchbenchbenchbenchbench";

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// User-space instructions retired by the calling thread, where the kernel lets a process count
// its own.
class Instructions {
 public:
  Instructions() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~Instructions() {
    if (fd_ >= 0) ::close(fd_);
  }
  Instructions(const Instructions&) = delete;
  Instructions& operator=(const Instructions&) = delete;
  bool counting() const { return fd_ >= 0; }
  double now() const {
    std::uint64_t n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return static_cast<double>(n);
  }

 private:
  int fd_ = -1;
};

// Runs `phase`: a measured phase, by this name for a profiler that counts only inside it
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect=measured_phase).
[[gnu::noinline]] void measured_phase(const std::function<void()>& phase) { phase(); }

// Runs the event loop for `ms` milliseconds.
void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A provider that answers every request at once with a short chat completion.
class FakeProvider {
 public:
  FakeProvider() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeProvider() {
    io_.stop();
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::thread([s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }
  static void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() =
          R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench",)"
          R"("choices":[{"index":0,"message":{"role":"assistant","content":"好的。"},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":120,"completion_tokens":8,"total_tokens":128}})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client on its own thread: sends `count` requests through the gateway, `gap` apart.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  void send(int count, std::chrono::milliseconds gap) {
    done_ = false;
    worker_ = std::thread([this, count, gap] {
      asio::io_context io;
      tcp::socket socket(io);
      beast::flat_buffer buffer;
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += gap;
        beast::error_code ec;
        if (!socket.is_open())
          socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, std::string("Bearer ") + kKey);
        req.set(http::field::content_type, "application/json");
        req.body() =
            R"({"model":"bench-pass","messages":[{"role":"user","content":"请把这段话概括成一句。第)" +
            std::to_string(sent_.load()) + R"(条。"}]})";
        req.prepare_payload();
        http::write(socket, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(socket, buffer, res, ec);
        if (ec) {
          socket.close(ec);
          ++failed_;
        } else if (res.result_int() != 200) {
          ++failed_;
        }
        ++sent_;
      }
      done_ = true;
      // Wakes wait(): the UI thread sleeps until then, so that what it spends is the window's.
      QMetaObject::invokeMethod(
          qApp,
          [this] {
            if (waiting_ != nullptr) waiting_->quit();
          },
          Qt::QueuedConnection);
    });
  }
  // Runs the event loop until the requests are answered.
  void wait() {
    QEventLoop loop;
    waiting_ = &loop;
    // A wake-up left over from an earlier batch only makes the loop look again.
    while (!done_) loop.exec();
    waiting_ = nullptr;
    worker_.join();
  }
  int sent() const { return sent_; }
  int failed() const { return failed_; }

 private:
  std::uint16_t port_;
  std::thread worker_;
  std::atomic<bool> done_{true};
  std::atomic<int> sent_{0};
  std::atomic<int> failed_{0};
  QEventLoop* waiting_ = nullptr;  // UI thread only
};

// Counts widgets given a parent anywhere in the application: a rebuilt page shows up here.
class WidgetCounter : public QObject {
 public:
  WidgetCounter() { qApp->installEventFilter(this); }
  std::size_t take() { return std::exchange(count_, 0); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child != nullptr && child->isWidgetType()) ++count_;
    }
    return false;
  }

 private:
  std::size_t count_ = 0;
};

// With --trace: which widgets paint and lay out, to find what a request repaints beyond what it
// changed.
class PaintTrace : public QObject {
 public:
  void start() {
    counts_.clear();
    qApp->installEventFilter(this);
  }
  void report(int requests) {
    qApp->removeEventFilter(this);
    std::vector<std::pair<std::string, Count>> rows(counts_.begin(), counts_.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.pixels > b.second.pixels; });
    std::fprintf(
        stderr,
        "per request: paints, painted pixels, layout requests, moves and resizes, widget\n");
    for (std::size_t i = 0; i < rows.size() && i < 60; ++i)
      std::fprintf(stderr, "%8.2f %10.0f %8.2f %8.2f  %s\n",
                   static_cast<double>(rows[i].second.paints) / requests,
                   static_cast<double>(rows[i].second.pixels) / requests,
                   static_cast<double>(rows[i].second.layouts) / requests,
                   static_cast<double>(rows[i].second.geometry) / requests, rows[i].first.c_str());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (!watched->isWidgetType() || (type != QEvent::Paint && type != QEvent::LayoutRequest &&
                                     type != QEvent::Resize && type != QEvent::Move))
      return false;
    std::string name;
    for (QObject* o = watched; o != nullptr && name.size() < 160; o = o->parent()) {
      if (!name.empty()) name += " < ";
      name += o->objectName().isEmpty() ? o->metaObject()->className()
                                        : "#" + o->objectName().toStdString();
      if (!o->objectName().isEmpty()) break;
    }
    auto& c = counts_[name];
    if (type == QEvent::Paint) {
      ++c.paints;
      for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
        c.pixels += static_cast<double>(r.width()) * r.height();
    } else if (type == QEvent::LayoutRequest) {
      ++c.layouts;
    } else {
      ++c.geometry;
    }
    return false;
  }

 private:
  struct Count {
    std::size_t paints = 0;
    std::size_t layouts = 0;
    std::size_t geometry = 0;
    double pixels = 0;
  };
  std::map<std::string, Count> counts_;
};

void write_config(const fs::path& dir, std::uint16_t gateway, std::uint16_t provider) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream out(dir / "config.json");
  out << R"({"v": 1, "providers": [{"id": "benchchat000", "name": "bench-chat", "kind": "openai_chat", )"
      << R"("base_url": "http://127.0.0.1:)" << provider
      << R"(/v1", "api_keys": ["sk-bench-chat"]}], )"
      << R"("routes": [{"id": "routepass000", "name": "bench-pass", )"
      << R"("targets": [{"provider_id": "benchchat000", "model": "bench"}]}], )"
      << R"("settings": {"port": )" << gateway << R"(, "local_key": ")" << kKey << R"("}})";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int only_tab = -1;
  int only_requests = 200;
  int only_records = 60;
  // Under valgrind the UI thread runs tens of times slower: a wider gap keeps one Pulse per
  // request there too, so that instruction counts compare with what a native run does.
  int gap_ms = 250;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](int& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ui_load: %s needs a number\n", arg.c_str());
        std::exit(2);
      }
      out = std::atoi(argv[++i]);
    };
    if (arg == "--quick")
      quick = true;
    else if (arg == "--tab")
      number(only_tab);
    else if (arg == "--requests")
      number(only_requests);
    else if (arg == "--records")
      number(only_records);
    else if (arg == "--gap")
      number(gap_ms);
    else if (arg == "--trace")
      trace = true;
    else {
      std::fprintf(
          stderr,
          "usage: ui_load [--quick] | --tab <i> [--requests <n>] [--records <n>] [--gap <ms>] [--trace]\n");
      return 2;
    }
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path home = fs::temp_directory_path() / ("zz-ui-bench." + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);

  FakeProvider provider;
  const std::uint16_t gateway_port = free_port();
  write_config(home / "Zirozuru", gateway_port, provider.port());

  zirozuru_ui::link::choose_event_loop();
  QApplication app(argc, argv);
  zirozuru_ui::theme::set_appearance(std::make_unique<zirozuru_ui::theme::FixedAppearance>(false));
  zirozuru::start_engine();
  zirozuru::shell::Seams seams;
  seams.update_check = [](zirozuru::shell::Shell*, QWidget*) {};
  zirozuru_ui::kit::Root root;
  auto* shell = new zirozuru::shell::Shell(&root, std::move(seams));
  root.set_content(shell);
  root.resize(1060, 740);
  root.show();
  run_for(300);

  Client client(gateway_port);
  // Wait for the gateway: one request that is answered.
  for (int i = 0; i < 100; ++i) {
    client.send(1, std::chrono::milliseconds(0));
    client.wait();
    if (client.failed() < client.sent()) break;
    run_for(50);
  }
  WidgetCounter widgets;
  const Instructions instructions;

  const auto seed_to = [&](int records) {
    const int missing = records - static_cast<int>(zirozuru::app_engine().recent(1000).size());
    if (missing > 0) {
      client.send(missing, std::chrono::milliseconds(0));
      client.wait();
    }
    run_for(400);
  };
  // A Pulse that finds nothing changed: what it costs and builds, on the tab on screen.
  const auto empty_pulse = [&](int runs) {
    run_for(200);
    widgets.take();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < runs; ++i) {
      emit zirozuru_ui::link::pulse()->changed();
      QCoreApplication::processEvents();
    }
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6 / runs;
    return std::pair{ms, static_cast<double>(widgets.take()) / runs};
  };
  // Recorded requests, `gap` apart so that each gets its own Pulse: UI-thread CPU and widgets
  // made per request.
  struct Recorded {
    double cpu_ms;
    double widgets;
    double kinstr;
  };
  const auto recorded = [&](int count) {
    run_for(300);
    widgets.take();
    const double c0 = thread_cpu_ms();
    const double i0 = instructions.now();
    measured_phase([&] {
      client.send(count, std::chrono::milliseconds(gap_ms));
      client.wait();
      run_for(300);
    });
    const double cpu = (thread_cpu_ms() - c0) / count;
    const double kinstr = (instructions.now() - i0) / 1e3 / count;
    return Recorded{cpu, static_cast<double>(widgets.take()) / count, kinstr};
  };
  const auto tab_keys = [&](unsigned tab, const Recorded& r) {
    char row[200];
    std::snprintf(row, sizeof row, ",\"tab%u_ui_cpu_ms\":%.2f,\"tab%u_widgets\":%.1f", tab,
                  r.cpu_ms, tab, r.widgets);
    std::string out = row;
    if (instructions.counting()) {
      std::snprintf(row, sizeof row, ",\"tab%u_ui_kinstr\":%.0f", tab, r.kinstr);
      out += row;
    }
    return out;
  };

  const int per_tab = quick ? 4 : 12;
  std::string json = "{";
  json += "\"quick\":" + std::string(quick ? "true" : "false");

  if (only_tab >= 0) {
    seed_to(only_records);
    const auto tab = std::min(static_cast<unsigned>(only_tab), zirozuru::shell::kLastTab);
    shell->show_tab(zirozuru::shell::tab_at(tab));
    run_for(300);
    PaintTrace paints;
    if (trace) paints.start();
    json += tab_keys(tab, recorded(only_requests));
    if (trace) paints.report(only_requests);
    json += ",\"requests\":" + std::to_string(client.sent()) +
            ",\"failed\":" + std::to_string(client.failed()) + "}";
    std::printf("%s\n", json.c_str());
    std::fflush(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
    std::_Exit(0);
  }

  seed_to(60);
  for (unsigned tab = 0; tab <= zirozuru::shell::kLastTab; ++tab) {
    shell->show_tab(zirozuru::shell::tab_at(tab));
    json += tab_keys(tab, recorded(per_tab));
  }

  const int counts[] = {60, 500};
  for (int k = 0; k < 2; ++k) {
    seed_to(counts[k]);
    shell->show_tab(zirozuru::shell::Tab::usage);
    const auto [empty_ms, empty_made] = empty_pulse(quick ? 10 : 50);
    const auto one = recorded(quick ? 3 : 8);
    const double one_ms = one.cpu_ms;
    const double one_made = one.widgets;
    char row[240];
    std::snprintf(
        row, sizeof row,
        ",\"pulse%d_empty_ms\":%.3f,\"pulse%d_empty_widgets\":%.1f,\"pulse%d_one_request_ui_cpu_ms\":%.2f,"
        "\"pulse%d_one_request_widgets\":%.1f",
        counts[k], empty_ms, counts[k], empty_made, counts[k], one_ms, counts[k], one_made);
    json += row;
  }

  // Tab switches with 500 records: switch, lay out and paint.
  double slowest_switch = 0;
  for (int round = 0; round < 2; ++round)
    for (unsigned tab = 0; tab <= zirozuru::shell::kLastTab; ++tab) {
      run_for(50);
      QElapsedTimer t;
      t.start();
      shell->show_tab(zirozuru::shell::tab_at(tab));
      QCoreApplication::processEvents();
      root.repaint();
      slowest_switch = std::max(slowest_switch, static_cast<double>(t.nsecsElapsed()) / 1e6);
    }

  // The longest stall of the event loop while about 50 requests/s flow, 用量 on screen.
  shell->show_tab(zirozuru::shell::Tab::usage);
  run_for(300);
  double stall = 0;
  {
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QElapsedTimer since;
    since.start();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const double late = static_cast<double>(since.nsecsElapsed()) / 1e6 - 10.0;
      stall = std::max(stall, late);
      since.restart();
    });
    tick.start();
    client.send(quick ? 100 : 250, std::chrono::milliseconds(20));
    client.wait();
    run_for(300);
  }

  // The idle window, 概览 on screen.
  shell->show_tab(zirozuru::shell::Tab::overview);
  run_for(500);
  const int idle_ms = quick ? 3000 : 10000;
  const double u0 = thread_cpu_ms();
  const double p0 = process_cpu_ms();
  run_for(idle_ms);
  const double idle_ui = (thread_cpu_ms() - u0) / idle_ms * 100.0;
  const double idle_process = (process_cpu_ms() - p0) / idle_ms * 100.0;

  char tail[320];
  std::snprintf(
      tail, sizeof tail,
      ",\"tab_switch_ms\":%.1f,\"stall_ms\":%.1f,\"idle_ui_percent\":%.3f,\"idle_process_percent\":%.3f,"
      "\"requests\":%d,\"failed\":%d}",
      slowest_switch, stall, idle_ui, idle_process, client.sent(), client.failed());
  json += tail;
  std::printf("%s\n", json.c_str());
  std::fflush(nullptr);
  std::error_code ec;
  fs::remove_all(home, ec);
  // The picture is taken: leave without tearing the engine down piece by piece.
  std::_Exit(0);
}
