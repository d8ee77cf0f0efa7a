#include "shots.hpp"

#include "codec/codec.hpp"
#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "model/config.hpp"
#include "model/config_json.hpp"
#include "model/enums.hpp"
#include "theme/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

using namespace Qt::StringLiterals;

namespace zirozuru_ui::shots {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage =
    "用法: zirozuru-shots --out DIR [--scene GLOB]… [--size WxH] [--theme light|dark|both] "
    "[--data DIR] [--list]\n";

struct Args {
  std::string out;
  std::vector<std::string> globs;
  std::optional<QSize> size;
  std::string theme = "both";
  std::string data;
  bool list = false;
  std::string child;  // internal: draw one scene in this process
  std::string world;  // internal: the run's private folder, where the scene makes its home
};

std::optional<QSize> parse_size(const std::string& s) {
  const auto x = s.find('x');
  if (x == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long w = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + x) return std::nullopt;
  const long h = std::strtol(s.c_str() + x + 1, &end, 10);
  if (*end != '\0' || w < 100 || h < 100 || w > 8000 || h > 8000) return std::nullopt;
  return QSize(static_cast<int>(w), static_cast<int>(h));
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--list") {
      a.list = true;
      continue;
    }
    if (arg != "--out" && arg != "--scene" && arg != "--size" && arg != "--theme" &&
        arg != "--data" && arg != "--child" && arg != "--world")
      return std::nullopt;
    if (!(v = value())) return std::nullopt;
    if (arg == "--out")
      a.out = *v;
    else if (arg == "--scene")
      a.globs.push_back(*v);
    else if (arg == "--size") {
      if (!(a.size = parse_size(*v))) return std::nullopt;
    } else if (arg == "--theme") {
      if (*v != "light" && *v != "dark" && *v != "both") return std::nullopt;
      a.theme = *v;
    } else if (arg == "--data")
      a.data = *v;
    else if (arg == "--world")
      a.world = *v;
    else
      a.child = *v;
  }
  if (!a.list && a.out.empty()) return std::nullopt;
  if (!a.child.empty() && a.world.empty()) return std::nullopt;
  return a;
}

bool writable_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

QtMessageHandler previous_handler = nullptr;

// The offscreen platform says this for every dialog and toast; it tells nothing about the picture.
void quiet_offscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
  if (previous_handler != nullptr)
    previous_handler(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

void pump(int millis) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < millis) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Waits until the window holds still: no reply the pages wait for is on its way, no change is on
// its way to the Pulse, and every posted event (new layouts among them) has run, three checks in a
// row. On a loaded machine a reply can come after any fixed wait, and a picture taken before it
// would differ from the next run's; so there is none here. A page that never holds still is ended
// by the tool's limit on a scene, as a scene not drawn.
void settle() {
  for (int quiet = 0; quiet < 3;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    quiet = link::replies_on_their_way() == 0 && !link::pulse_pending() ? quiet + 1 : 0;
    QThread::msleep(5);
  }
}

// The picture of the window with its open dialogs: each dialog centred over the window with a
// soft shadow, as a window-modal dialog floats above it.
QPixmap compose(kit::Root& root) {
  QPixmap shot = root.grab();
  const auto dialogs = kit::open_confirms(root.window());
  if (dialogs.isEmpty()) return shot;
  QPainter p(&shot);
  p.setRenderHint(QPainter::Antialiasing);
  const theme::Theme* t = theme::installed();
  for (auto* d : dialogs) {
    const QPixmap dp = d->grab();
    const QRect at(QPoint((root.width() - d->width()) / 2, (root.height() - d->height()) / 2),
                   d->size());
    if (t != nullptr) {
      QColor shadow = theme::to_qcolor((*t)[theme::Role::shadow]);
      const double base = shadow.alphaF();
      p.setPen(Qt::NoPen);
      for (int i = 12; i >= 1; --i) {
        shadow.setAlphaF(base * 0.35 * (13 - i) / 12.0 / 3.0);
        p.setBrush(shadow);
        p.drawRoundedRect(QRectF(at).adjusted(-i, -i + 4, i, i + 4), 10 + i, 10 + i);
      }
      p.setPen(QPen(theme::to_qcolor((*t)[theme::Role::border]), 1));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(at).adjusted(-0.5, -0.5, 0.5, 0.5));
    }
    p.drawPixmap(at.topLeft(), dp);
  }
  return shot;
}

// The name the pages show for the scene's home: the same on every run and for every user,
// whichever private folder the home really is.
fs::path shown_home(const std::string& picture) {
  return fs::path("/tmp/zirozuru-shots") / picture;
}

// The scene's home directory, emptied, in the run's private folder.
std::optional<fs::path> scene_home(const fs::path& world, const std::string& picture,
                                   std::string& why) {
  const fs::path home = world / picture;
  std::error_code ec;
  fs::remove_all(home, ec);
  if (::mkdir(home.c_str(), 0700) != 0) {
    why = "建不了 " + home.string() + ":" + std::strerror(errno);
    return std::nullopt;
  }
  return home;
}

// Shows every path under the home `real` that a text of the window holds under the name `shown`
// instead. True when a text changed.
bool show_home_as(const fs::path& real, const fs::path& shown) {
  const QString from = QString::fromStdString(real.string());
  const QString to = QString::fromStdString(shown.string());
  bool changed = false;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && label->text().contains(from)) {
      kit::set_text(label, QString(label->text()).replace(from, to));
      changed = true;
    }
  return changed;
}

// The run's private folder, under the temporary folder the run is given (TMPDIR, else /tmp):
// made afresh with a name of its own, so that runs of any users never meet, and removed with
// everything in it when the run ends.
std::optional<fs::path> make_world(std::string& why) {
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  const fs::path under = fs::absolute(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", ec);
  std::string name = (under / "zirozuru-shots.XXXXXX").string();
  if (ec || ::mkdtemp(name.data()) == nullptr) {
    why = "在 " + under.string() +
          " 里建不了自己的临时目录:" + (ec ? ec.message() : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  return fs::path(name);
}

// How long one scene may take. No wait inside a scene has a limit of its own, since a picture
// taken after one ran out would show what a slower machine had not reached yet: this is the one
// that ends a scene that never gets there, as a scene not drawn.
constexpr int kSceneLimitMs = 10 * 60 * 1000;

// What a scene's process starts with: none of the environment of whoever runs the tool, which
// would reach the picture (Qt's scale and font settings, the folders of agents' files, a proxy,
// the language, the user's folders); the scene sets its home's folders itself. Passed on only what
// shows in no picture: the log's filter and style, and a sanitizer build's settings.
QProcessEnvironment scene_environment() {
  QProcessEnvironment env;
  env.insert(u"PATH"_s, u"/usr/local/bin:/usr/bin:/bin"_s);
  env.insert(u"LANG"_s, u"C.UTF-8"_s);
  env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
  const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
  for (const QString& name : {u"ZIROZURU_LOG"_s, u"ZIROZURU_LOG_STYLE"_s, u"ASAN_OPTIONS"_s,
                              u"LSAN_OPTIONS"_s, u"UBSAN_OPTIONS"_s, u"TSAN_OPTIONS"_s})
    if (mine.contains(name)) env.insert(name, mine.value(name));
  return env;
}

int run_child(const Args& a, const Registry& registry) {
  const Scene* scene = nullptr;
  for (const auto& s : registry.scenes())
    if (s.name == a.child) scene = &s;
  if (scene == nullptr) {
    std::fprintf(stderr, "zirozuru-shots: 没有场景 %s\n", a.child.c_str());
    return 2;
  }
  if (registry.scene_start()) registry.scene_start()();
  previous_handler = qInstallMessageHandler(quiet_offscreen);
  const bool dark = a.theme == "dark";
  const std::string picture = scene->name + (dark ? "-dark" : "-light");
  std::string why;
  const auto home = scene_home(a.world, picture, why);
  if (!home) {
    std::fprintf(stderr, "zirozuru-shots: %s\n", why.c_str());
    return 1;
  }
  const fs::path base = *home;
  const fs::path data = base / "Zirozuru";
  std::error_code ec;
  // Every folder of the user's that a library or the engine looks up is one of this home, before
  // anything of the scene runs: the tool starts the scene with none of them set (scene_environment),
  // and the fontconfig cache, Qt's state and the agents' files of whoever runs it stay out.
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  // OpenCode's folder follows XDG_CONFIG_HOME: the agents' files stay in this home too.
  ::setenv("XDG_CONFIG_HOME", (base / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (base / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (base / ".local" / "state").c_str(), 1);
  // Qt wants a private runtime directory and warns in every scene without one.
  const fs::path runtime = base / "runtime";
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Whatever the scene puts in a temporary file stays in its home too.
  const fs::path tmp = base / "tmp";
  fs::create_directories(tmp, ec);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  if (!a.data.empty()) {
    fs::copy(a.data, data, fs::copy_options::recursive, ec);
    if (ec) {
      std::fprintf(stderr, "zirozuru-shots: 复制不了 %s:%s\n", a.data.c_str(),
                   ec.message().c_str());
      return 1;
    }
  } else {
    fs::create_directories(data, ec);
    if (scene->seed) scene->seed(data);
  }
  fs::permissions(data, fs::perms::owner_all, ec);
  prepare_data_dir(data, dark ? model::Theme::dark : model::Theme::light);

  int argc = 1;
  char name[] = "zirozuru-shots";
  char* argv[] = {name, nullptr};
  zirozuru_ui::link::choose_event_loop();
  QApplication app(argc, argv);
  theme::set_appearance(std::make_unique<theme::FixedAppearance>(false));
  zirozuru::start_engine();

  kit::Root root;
  theme::sync(&root, zirozuru::theme_choice(), theme::app_accent());
  root.set_content(scene->build());
  root.resize(a.size.value_or(scene->size));
  root.show();
  pump(150);
  if (scene->after_show) scene->after_show(root);
  pump(350);
  settle();
  for (int round = 0; round < 5 && show_home_as(base, shown_home(picture)); ++round) settle();

  const fs::path file = fs::path(a.out) / (scene->name + (dark ? "-dark.png" : "-light.png"));
  const QPixmap shot = compose(root);
  const bool saved = shot.save(QString::fromStdString(file.string()), "PNG");
  if (!saved) std::fprintf(stderr, "zirozuru-shots: 写不了 %s\n", file.c_str());
  const auto spilled = overflows(&root);
  for (const auto& line : spilled)
    std::fprintf(stderr, "zirozuru-shots: %s (%s): %s\n", scene->name.c_str(),
                 dark ? "dark" : "light", line.c_str());
  // Leave without tearing down the engine and the windows one by one: the picture is on disk.
  // Should the engine still write into the home, the run removes it when it ends.
  fs::remove_all(base, ec);
  std::fflush(nullptr);
  std::_Exit(saved && spilled.empty() ? 0 : 1);
}

// The element id of `w`, else its class; with the page it stands on.
std::string described(const QWidget* w) {
  QString name = w->objectName();
  if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
  if (const auto* label = qobject_cast<const QLabel*>(w);
      label != nullptr && !label->text().isEmpty())
    name += QStringLiteral(" 「%1」").arg(label->text().left(24));
  for (const QWidget* up = w->parentWidget(); up != nullptr; up = up->parentWidget())
    if (qobject_cast<const QScrollArea*>(up) != nullptr && !up->objectName().isEmpty())
      return QString(up->objectName() + QStringLiteral(" 里的 ") + name).toStdString();
  return name.toStdString();
}

bool matches(const std::string& name, const std::vector<std::string>& globs) {
  if (globs.empty()) return true;
  for (const auto& g : globs) {
    const QRegularExpression re(
        QRegularExpression::wildcardToRegularExpression(QString::fromStdString(g)));
    if (re.match(QString::fromStdString(name)).hasMatch()) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether `w` is a page scrolled in a scroll area's viewport, or a row sheet placed by hand: those
// stand beyond their parent's top and bottom on purpose.
bool moves_across(const QWidget* w) {
  const QWidget* parent = w->parentWidget();
  if (qobject_cast<const kit::RowSheet*>(parent) != nullptr) return true;
  const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
  return area != nullptr && area->viewport() == parent;
}

}  // namespace

std::vector<std::string> overflows(QWidget* root) {
  std::vector<std::string> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w->isWindow() || !w->isVisible() || w->width() <= 0) continue;
    const QWidget* parent = w->parentWidget();
    if (w->x() < 0 || w->x() + w->width() > parent->width()) {
      out.push_back(described(w) + fmt::format(":伸出了它所在的 {}(x {} 到 {},它只有 {} 宽)",
                                               parent->metaObject()->className(), w->x(),
                                               w->x() + w->width(), parent->width()));
      continue;
    }
    // Laid out below its parent's bottom (a chip on a line its row has no room for): it is not
    // drawn, or only in part.
    if (!moves_across(w) && (w->y() < 0 || w->y() + w->height() > parent->height())) {
      out.push_back(described(w) +
                    fmt::format(":在它所在的 {} 外面,画不全(y {} 到 {},它只有 {} 高)",
                                parent->metaObject()->className(), w->y(), w->y() + w->height(),
                                parent->height()));
      continue;
    }
    // A button narrower than its label needs shows it cut at both ends.
    if (qobject_cast<const QAbstractButton*>(w) != nullptr) {
      const int needs = w->minimumSizeHint().width();
      if (needs > w->width())
        out.push_back(described(w) + fmt::format(":按钮要 {} 宽,只给了 {}", needs, w->width()));
      continue;
    }
    const auto* label = qobject_cast<const QLabel*>(w);
    if (label == nullptr || label->text().isEmpty()) continue;
    const int needs = label->minimumSizeHint().width();
    if (needs > label->width()) {
      out.push_back(described(w) + fmt::format(":文字要 {} 宽,只给了 {}", needs, label->width()));
      continue;
    }
    // Its last lines cut off under a wrapped text.
    if (label->wordWrap() && label->hasHeightForWidth()) {
      const int tall = label->heightForWidth(label->width());
      if (tall > label->height())
        out.push_back(described(w) + fmt::format(":文字要 {} 高,只给了 {}", tall, label->height()));
    }
  }
  return out;
}

void prepare_data_dir(const fs::path& dir, model::Theme theme) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const fs::path file = dir / "config.json";
  boost::json::value doc;
  if (std::ifstream in(file, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code jec;
    doc = boost::json::parse(ss.str(), jec);
    if (jec || !doc.is_object()) doc = nullptr;
  }
  if (!doc.is_object()) doc = boost::json::parse(codec::to_pretty(model::Config{}));
  auto& settings = doc.as_object()["settings"];
  if (!settings.is_object()) settings = boost::json::object{};
  settings.as_object()["gateway_on"] = false;
  const std::string_view name = model::name_of(theme);
  settings.as_object()["theme"] = name.empty() ? model::name_of(model::Theme::system) : name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << boost::json::serialize(doc);
}

QWidget* scene_page(QWidget* content) {
  auto* body = new QWidget;
  body->setProperty("zz", u"page"_s);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->addWidget(content);
  layout->addStretch(1);
  auto* area = new kit::Scroll;
  area->setProperty("zz", u"scroll"_s);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(body);
  return area;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

int run(int argc, char** argv, const Registry& registry) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!args->child.empty()) return run_child(*args, registry);
  if (args->list) {
    for (const auto& s : registry.scenes()) std::printf("%s\n", s.name.c_str());
    return 0;
  }
  std::vector<const Scene*> chosen;
  for (const auto& g : args->globs) {
    bool any = false;
    for (const auto& s : registry.scenes()) any = any || matches(s.name, {g});
    if (!any) {
      std::fprintf(stderr, "zirozuru-shots: 没有场景符合 %s\n", g.c_str());
      return 2;
    }
  }
  for (const auto& s : registry.scenes())
    if (matches(s.name, args->globs)) chosen.push_back(&s);
  if (!writable_dir(args->out)) {
    std::fprintf(stderr, "zirozuru-shots: 目录 %s 写不进去\n", args->out.c_str());
    return 1;
  }
  std::vector<std::string> themes;
  if (args->theme != "dark") themes.push_back("light");
  if (args->theme != "light") themes.push_back("dark");

  std::string why;
  const auto world = make_world(why);
  if (!world) {
    std::fprintf(stderr, "zirozuru-shots: %s\n", why.c_str());
    return 1;
  }
  QCoreApplication app(argc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  const QProcessEnvironment env = scene_environment();
  // The scenes work in the run's folder: nothing depends on where the tool was started from.
  std::error_code ec;
  const std::string out = fs::absolute(args->out, ec).string();
  const std::string data =
      args->data.empty() ? std::string() : fs::absolute(args->data, ec).string();
  int failures = 0;
  for (const Scene* s : chosen) {
    for (const auto& t : themes) {
      QStringList child_args{u"--child"_s, QString::fromStdString(s->name),
                             u"--theme"_s, QString::fromStdString(t),
                             u"--out"_s,   QString::fromStdString(out),
                             u"--world"_s, QString::fromStdString(world->string())};
      if (args->size)
        child_args << u"--size"_s
                   << QStringLiteral("%1x%2").arg(args->size->width()).arg(args->size->height());
      if (!data.empty()) child_args << u"--data"_s << QString::fromStdString(data);
      QProcess child;
      child.setProcessEnvironment(env);
      child.setWorkingDirectory(QString::fromStdString(world->string()));
      child.setProcessChannelMode(QProcess::ForwardedChannels);
      child.start(self, child_args);
      const bool finished = child.waitForFinished(kSceneLimitMs);
      const bool ok =
          finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
      if (!ok) {
        if (!finished) {
          child.kill();
          child.waitForFinished();
        }
        std::fprintf(stderr, "zirozuru-shots: %s (%s) 没有画出来%s\n", s->name.c_str(), t.c_str(),
                     finished ? "" : ":十分钟还没画完");
        ++failures;
      } else {
        std::printf("%s/%s-%s.png\n", args->out.c_str(), s->name.c_str(), t.c_str());
      }
    }
  }
  fs::remove_all(*world, ec);
  return failures == 0 ? 0 : 1;
}

}  // namespace zirozuru_ui::shots
