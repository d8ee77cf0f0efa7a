#pragma once

// What the cards of the "我的" page share: the window their toasts and confirmations open in, the
// page's render that every action ends with (it re-reads the engine for the whole page), and the
// few widget helpers more than one card builds with.
//
// A card is made once by the page, as a child of it: it builds its widgets in its constructor,
// keeps pointers to the ones that change, and its render sets only what differs. What else a card
// needs (the shell's clock and platform services, a callback into the page) it is handed in its
// constructor; it never reaches through its parent for it.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "kit/blocks.hpp"
#include "link/timers.hpp"

#include <QObject>
#include <QPointer>
#include <QPushButton>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zirozuru::pages::me {

class Card : public QObject {
 public:
  // The card's widget, to be put on the page.
  QWidget* widget() const { return widget_; }

 protected:
  // `page` owns the card; `render` re-renders the whole page.
  Card(QWidget* page, QWidget* window, std::function<void()> render);

  void render_page() const { render_(); }
  void toast_error(const std::string& text) const;

  QPointer<QWidget> window_;
  QWidget* widget_ = nullptr;

 private:
  std::function<void()> render_;
};

template <class Fn>
QPushButton* on_click(QPushButton* b, QObject* context, Fn fn) {
  QObject::connect(b, &QPushButton::clicked, context, std::move(fn));
  return b;
}

template <class W>
W* named(W* w, const char* id) {
  w->setObjectName(QString::fromLatin1(id));
  return w;
}

QWidget* heading_card(std::string_view title);

}  // namespace zirozuru::pages::me
