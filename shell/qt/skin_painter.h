// Painting of the skin: the pictures of its records loaded once, the
// conversions between the skin's values and Qt's, and the painting of the
// records a window draws itself (its background picture and its text
// controls) beneath the control widgets.
//
// Window thread only, like every widget.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <map>
#include <string>
#include <string_view>

#include "shell/graphic_xml.h"

class QPainter;

namespace shell {

// The largest picture a skin may use, in pixels: far above a window's
// backing store at 200 % scaling, far below what would exhaust memory.
inline constexpr long long kMaxPicturePixels = 4096LL * 4096LL;

// The picture at `path` through Qt's image readers; a null image when it
// cannot be read or is larger than kMaxPicturePixels.
QImage LoadSkinPicture(const std::string& path);

// The pictures of every record and column of a skin that names one;
// pictures that cannot be read are left out.
class SkinPictures {
 public:
  void Load(const GraphicXML& skin);
  void Clear() { images_.clear(); }
  // The record's or column's picture, or null.
  const QImage* Of(const SkinControl& record) const { return Find(&record); }
  const QImage* Of(const SkinColumn& column) const { return Find(&column); }

 private:
  const QImage* Find(const void* key) const;
  std::map<const void*, QImage> images_;
};

inline QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QRect ToQRect(const SkinRect& rect) { return QRect(rect.x, rect.y, rect.width, rect.height); }
inline QColor ToQColor(Colour colour) { return QColor::fromRgb(colour); }

// The record's font: its face at its size in pixels, normal weight; the
// fallback when it names no face.
QFont SkinFont(const SkinControl& record, const QFont& fallback);

// Qt's alignment flags for a text drawn with `align`: left, right, or
// centred for any other value; always vertically centred.
Qt::Alignment TextAlignment(Align align);

// The flags texts are drawn with: one line, and "&" introducing a
// mnemonic as a native control does (so "&&" shows one ampersand).
inline constexpr int kSkinTextFlags = Qt::TextSingleLine | Qt::TextShowMnemonic;

// Paints, in draw-list order, the records of `window` that a window draws
// itself: the window and its text controls whose visible state is set.
// For each: its picture stretched over its rectangle (a window's over the
// whole client area), then its back colour unless that is none, then its
// text in its colour and font.
void PaintSkinRecords(QPainter& painter, const GraphicXML& skin, const SkinWindow& window, const SkinPictures& pictures,
                      const QFont& fallback);

}  // namespace shell
