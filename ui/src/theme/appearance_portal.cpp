#include "theme/style.hpp"

#include <QGuiApplication>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace zirozuru_ui::theme {
namespace {

// The desktop's colour-scheme preference from the freedesktop settings portal: 1 prefers dark,
// 0 (no preference) and 2 (prefers light) show light.
class PortalAppearance : public AppearanceSource {
  Q_OBJECT
 public:
  PortalAppearance() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusInterface settings(QString(kService), QString(kPath), QString(kInterface), bus);
    // A missing portal must not hold up the window for D-Bus's default 25 s.
    settings.setTimeout(500);
    QDBusReply<QVariant> reply =
        settings.call(QStringLiteral("Read"), QString(kNamespace), QString(kKey));
    if (reply.isValid()) dark_ = is_dark(reply.value());
    bus.connect(QString(kService), QString(kPath), QString(kInterface),
                QStringLiteral("SettingChanged"), this,
                SLOT(on_setting(QString, QString, QDBusVariant)));
  }
  bool dark() const override { return dark_; }

 private slots:
  void on_setting(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != QLatin1String(kNamespace) || key != QLatin1String(kKey)) return;
    const bool dark = is_dark(value.variant());
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
  }

 private:
  static constexpr QLatin1StringView kService{"org.freedesktop.portal.Desktop"};
  static constexpr QLatin1StringView kPath{"/org/freedesktop/portal/desktop"};
  static constexpr QLatin1StringView kInterface{"org.freedesktop.portal.Settings"};
  static constexpr QLatin1StringView kNamespace{"org.freedesktop.appearance"};
  static constexpr QLatin1StringView kKey{"color-scheme"};

  // Read wraps the value in one more variant than SettingChanged does.
  static bool is_dark(QVariant v) {
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
      v = v.value<QDBusVariant>().variant();
    return v.toUInt() == 1;
  }

  bool dark_ = false;
};

}  // namespace

std::unique_ptr<AppearanceSource> platform_appearance() {
  if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
      QGuiApplication::platformName() != QLatin1String("minimal"))
    return std::make_unique<PortalAppearance>();
  return std::make_unique<FixedAppearance>(false);
}

}  // namespace zirozuru_ui::theme

#include "appearance_portal.moc"
