// The window's benchmark: what recorded requests cost the UI thread. It runs the real engine and
// gateway in this process with the window on Qt's offscreen platform, against a small fake
// provider on 127.0.0.1, and sends chat requests through the gateway from a client thread, as a
// coding agent would. It prints one JSON object on standard output:
//
//   tab<i>_ui_cpu_ms, tab<i>_widgets   UI-thread CPU and widgets made per recorded request, with
//                                      tab i on screen (60 records)
//   pulse<n>_empty_ms, _empty_widgets  a Pulse that changes nothing, n = 60 or 500 records
//   pulse<n>_one_request_ui_cpu_ms, _one_request_widgets
//                                      one recorded request with 用量 on screen
//   stall_ms           the longest lateness of a 10 ms precise timer while about 50 requests/s flow
//   idle_ui_percent, idle_process_percent   CPU of the idle window, in % of a core
//   tab_switch_ms      the slowest tab switch (switch, layout and paint) with 500 records
//
// Usage: ui_load [--quick]   (run by bench/run.sh; the figures are measured, never asserted)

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
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
        if (!socket.is_open()) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, std::string("Bearer ") + kKey);
        req.set(http::field::content_type, "application/json");
        req.body() = R"({"model":"bench-pass","messages":[{"role":"user","content":"请把这段话概括成一句。第)" +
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
    });
  }
  // Runs the event loop until the requests are answered.
  void wait() {
    while (!done_) run_for(20);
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

void write_config(const fs::path& dir, std::uint16_t gateway, std::uint16_t provider) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream out(dir / "config.json");
  out << R"({"v": 1, "providers": [{"id": "benchchat000", "name": "bench-chat", "kind": "openai_chat", )"
      << R"("base_url": "http://127.0.0.1:)" << provider << R"(/v1", "api_keys": ["sk-bench-chat"]}], )"
      << R"("routes": [{"id": "routepass000", "name": "bench-pass", )"
      << R"("targets": [{"provider_id": "benchchat000", "model": "bench"}]}], )"
      << R"("settings": {"port": )" << gateway << R"(, "local_key": ")" << kKey << R"("}})";
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path home = fs::temp_directory_path() / ("zz-ui-bench." + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);

  FakeProvider provider;
  const std::uint16_t gateway_port = free_port();
  write_config(home / "Zirozuru", gateway_port, provider.port());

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
  const auto recorded = [&](int count) {
    run_for(300);
    widgets.take();
    const double c0 = thread_cpu_ms();
    client.send(count, std::chrono::milliseconds(250));
    client.wait();
    run_for(300);
    const double cpu = (thread_cpu_ms() - c0) / count;
    return std::pair{cpu, static_cast<double>(widgets.take()) / count};
  };

  const int per_tab = quick ? 4 : 12;
  std::string json = "{";
  json += "\"quick\":" + std::string(quick ? "true" : "false");

  seed_to(60);
  for (unsigned tab = 0; tab <= zirozuru::shell::kLastTab; ++tab) {
    shell->show_tab(zirozuru::shell::tab_at(tab));
    const auto [cpu, made] = recorded(per_tab);
    char row[160];
    std::snprintf(row, sizeof row, ",\"tab%u_ui_cpu_ms\":%.2f,\"tab%u_widgets\":%.1f", tab, cpu, tab, made);
    json += row;
  }

  const int counts[] = {60, 500};
  for (int k = 0; k < 2; ++k) {
    seed_to(counts[k]);
    shell->show_tab(zirozuru::shell::Tab::usage);
    const auto [empty_ms, empty_made] = empty_pulse(quick ? 10 : 50);
    const auto [one_ms, one_made] = recorded(quick ? 3 : 8);
    char row[240];
    std::snprintf(row, sizeof row,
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
  std::snprintf(tail, sizeof tail,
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
