#include "kit/label_measure.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using zirozuru_ui::kit::LabelBasis;
using zirozuru_ui::kit::LabelMeasure;

QFont pixels(int size, int weight = QFont::Normal) {
  QFont f;
  f.setPixelSize(size);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Measured once, a plain text answers every size a QLabel with the same text, font and geometry
// lays out: its preferred and least size, and its height at any width, asked in any order and
// more often than the few narrow layouts that are kept.
TEST(LabelMeasure, EverySizeIsTheOneQLabelLaysOut) {
  const QString texts[] = {
      u"8.4K"_s,
      u"17:22:33"_s,
      u"66 次 · 8.4K tokens · $0+"_s,
      u"有 66 次成功的请求没有价格,费用合计不含它们,实际比上面的数字多。"_s,
      u"第一行\n第二行比第一行长一些,在窄的时候会折成好几行"_s,
      u"The quick brown fox jumps over the lazy dog, then over the lazy dog again."_s,
      u"名称\t值"_s,
      u"ok 😀 好"_s,
      u"hyphen\u00ADated\u00ADword and more"_s,
      QString(40, QChar(0x957F)),
  };
  struct Shape {
    const char* name;
    std::function<void(QLabel&)> set;
  };
  const Shape shapes[] = {
      {"wrapping", [](QLabel&) {}},
      {"one line", [](QLabel& l) { l.setWordWrap(false); }},
      {"right aligned", [](QLabel& l) { l.setAlignment(Qt::AlignRight | Qt::AlignVCenter); }},
      {"centred at the bottom",
       [](QLabel& l) { l.setAlignment(Qt::AlignHCenter | Qt::AlignBottom); }},
      {"large and bold", [](QLabel& l) { l.setFont(pixels(22, QFont::Bold)); }},
      {"at least 120 wide", [](QLabel& l) { l.setMinimumWidth(120); }},
      {"at most 150 wide", [](QLabel& l) { l.setMaximumWidth(150); }},
      {"margin, indent and contents margins",
       [](QLabel& l) {
         l.setMargin(3);
         l.setIndent(5);
         l.setContentsMargins(2, 1, 4, 3);
       }},
      {"framed, indent from the frame",
       [](QLabel& l) {
         l.setFrameStyle(QFrame::Box | QFrame::Plain);
         l.setLineWidth(2);
       }},
  };
  // Repeats and more narrow widths than are kept, out of order.
  const int widths[] = {900, 0, 61, 17, 243, 1, 40, 100, 61, 160, 405, 17, 808, 5000, 0, 243};
  for (const Shape& shape : shapes) {
    for (const QString& text : texts) {
      SCOPED_TRACE(std::string(shape.name) + ": " + text.toStdString());
      QLabel label;
      label.setTextFormat(Qt::PlainText);
      label.setWordWrap(true);
      label.setFont(pixels(14));
      shape.set(label);
      label.setText(text);
      label.ensurePolished();
      const LabelMeasure measured(LabelBasis::of(label));
      EXPECT_EQ(measured.size(), label.sizeHint());
      EXPECT_EQ(measured.minimum(), label.minimumSizeHint());
      for (const int w : widths)
        EXPECT_EQ(measured.size_for(w).height(), label.heightForWidth(w)) << w;
    }
  }
}

// Texts a label shapes once: figures, Chinese and English sentences, spaces at either end, an
// emoji, right-to-left words, soft hyphens, ampersands, one long unbreakable run.
std::vector<QString> shaped_texts() {
  return {
      u"8.4K"_s,
      u"17:22:33"_s,
      u"有 66 次成功的请求没有价格,费用合计不含它们,实际比上面的数字多。"_s,
      u"The quick brown fox jumps over the lazy dog, then over the lazy dog again."_s,
      u"trailing spaces   "_s,
      u"   leading spaces"_s,
      u"ok 😀 好"_s,
      u"hyphen\u00ADated\u00ADword and more"_s,
      u"مرحبا بالعالم and more"_s,
      u"R&D a&&b"_s,
      QString(40, QChar(0x957F)),
  };
}

// A text shaped once and laid out again for each width gives the font metrics' own bounding
// rectangle, for every way a label lays out (wrapping or not, aligned any way), at any width and in
// any order of widths.
TEST(LabelMeasure, ShapedOnceLaysOutAsTheFontMetricsDo) {
  using zirozuru_ui::kit::ShapedText;
  const int flag_sets[] = {
      Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs | Qt::TextWordWrap,
      Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs,
      Qt::AlignRight | Qt::AlignBottom | Qt::TextExpandTabs | Qt::TextWordWrap,
      Qt::AlignRight | Qt::TextExpandTabs,
      Qt::AlignLeft | Qt::TextWrapAnywhere,
  };
  const int widths[] = {900, 0, 1, 17, 61, 160, 0, 243, 405, 17, QWIDGETSIZE_MAX - 20, 61};
  for (const QFont& font : {pixels(14), pixels(22, QFont::Bold), pixels(12)}) {
    const QFontMetrics fm(font);
    for (const QString& text : shaped_texts()) {
      ASSERT_TRUE(ShapedText::fits(text));
      for (const int flags : flag_sets) {
        ShapedText shaped(text, font, flags);
        for (const int width : widths)
          EXPECT_EQ(shaped.bounding(width), fm.boundingRect(0, 0, width, 2000, flags, text))
              << text.toStdString() << " flags " << flags << " width " << width << " font "
              << font.pixelSize();
      }
    }
  }
  EXPECT_FALSE(ShapedText::fits(u"名称\t值"_s));
  EXPECT_FALSE(ShapedText::fits(u"两\n行"_s));
  EXPECT_FALSE(ShapedText::fits(QString()));
}

// Drawn from the layout it was measured with, a text left aligned any way comes out pixel for
// pixel as QPainter::drawText draws it, cut at the rectangle where it reaches past it.
TEST(LabelMeasure, ShapedOnceDrawsAsThePainterDoes) {
  using zirozuru_ui::kit::ShapedText;
  const int alignments[] = {Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignTop,
                            Qt::AlignLeft | Qt::AlignBottom};
  const QRect rects[] = {{3, 2, 300, 120}, {0, 0, 90, 200}, {5, 5, 40, 12}, {1, 0, 600, 30}};
  for (const QFont& font : {pixels(14), pixels(22, QFont::Bold)}) {
    for (const QString& text : shaped_texts()) {
      for (const bool wrap : {true, false}) {
        const int measured = Qt::AlignLeft | Qt::TextExpandTabs | (wrap ? Qt::TextWordWrap : 0);
        ShapedText shaped(text, font, measured);
        for (const int align : alignments) {
          const int flags =
              align | Qt::TextExpandTabs | Qt::TextForceLeftToRight | (wrap ? Qt::TextWordWrap : 0);
          // A soft hyphen is left to the painter.
          ASSERT_EQ(shaped.draws(flags), !text.contains(QChar::SoftHyphen));
          if (!shaped.draws(flags)) continue;
          for (const QRect& rect : rects) {
            QImage expected(640, 240, QImage::Format_ARGB32_Premultiplied);
            expected.fill(Qt::white);
            QImage drawn = expected;
            {
              QPainter p(&expected);
              p.setFont(font);
              p.setPen(Qt::black);
              p.drawText(rect, flags, text);
            }
            {
              QPainter p(&drawn);
              p.setFont(font);
              p.setPen(Qt::black);
              shaped.draw(p, rect, flags);
            }
            EXPECT_TRUE(drawn == expected)
                << text.toStdString() << " wrap " << wrap << " align " << align << " in "
                << rect.width() << "x" << rect.height();
          }
        }
      }
    }
  }
  ShapedText right(u"8.4K"_s, pixels(14), Qt::AlignLeft | Qt::TextWordWrap);
  EXPECT_FALSE(right.draws(Qt::AlignRight | Qt::TextWordWrap));
  EXPECT_FALSE(right.draws(Qt::AlignLeft));
  EXPECT_FALSE(ShapedText(u"hy\u00ADphen"_s, pixels(14), Qt::AlignLeft).draws(Qt::AlignLeft));
}

// The basis is all a measure depends on: a label that differs in any of it differs in its basis,
// so a kept measure is never reused for it.
TEST(LabelMeasure, EveryChangeQLabelMeasuresByChangesTheBasis) {
  const std::function<void(QLabel&)> changes[] = {
      [](QLabel& l) { l.setText(u"另一段文字"_s); },
      [](QLabel& l) { l.setFont(pixels(15)); },
      [](QLabel& l) { l.setContentsMargins(0, 0, 1, 0); },
      [](QLabel& l) { l.setMargin(1); },
      [](QLabel& l) { l.setIndent(2); },
      [](QLabel& l) { l.setFrameStyle(QFrame::Box | QFrame::Plain); },
      [](QLabel& l) { l.setWordWrap(false); },
      [](QLabel& l) { l.setAlignment(Qt::AlignRight); },
      [](QLabel& l) { l.setMinimumWidth(50); },
      [](QLabel& l) { l.setMaximumWidth(300); },
  };
  const auto made = [] {
    auto l = std::make_unique<QLabel>(u"一段文字 some text"_s);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(pixels(14));
    return l;
  };
  const LabelBasis before = LabelBasis::of(*made());
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto label = made();
    changes[i](*label);
    EXPECT_FALSE(LabelBasis::of(*label) == before) << i;
  }
}

}  // namespace
