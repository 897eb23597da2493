// Skin painting (see skin_painter.h).
#include "shell/qt/skin_painter.h"

#include <QImageReader>
#include <QPainter>

#include "core/log.h"

namespace shell {

// Decodes the skin's pictures once and paints the records a window draws itself. Load keys each
// image by the address of its window, control or column record, and painting looks it up by that
// same address, so the records must stay where they are from Load until the last lookup. The
// loader returns a null image on failure, Load leaves such records out of the map, and a record
// without an entry is simply painted without a picture.
QImage LoadSkinPicture(const std::string& path) {
  QImageReader reader(ToQString(path));
  // The size comes from the file's header: a picture that claims to be
  // huge is refused before any pixel is decoded.
  const QSize size = reader.size();
  // Widened before multiplying, since 65536 x 65536 overflows an int. The limit is 16,777,216
  // pixels: 4096 x 4096 passes, 4097 x 4096 is refused.
  if (size.isValid() && static_cast<long long>(size.width()) * size.height() > kMaxPicturePixels) {
    core::Log(core::Facility::General, core::LogLevel::Warn, "skin picture too large: %s", path.c_str());
    return {};
  }
  QImage image = reader.read();
  if (image.isNull()) {
    core::Log(core::Facility::General, core::LogLevel::Warn, "skin picture unreadable: %s", path.c_str());
    return {};
  }
  // Catches the formats whose header gives no size: reader.size() is then invalid and the first
  // check lets them through.
  if (static_cast<long long>(image.width()) * image.height() > kMaxPicturePixels) return {};
  return image;
}

void SkinPictures::Load(const GraphicXML& skin) {
  // emplace never replaces an entry, so old images must go first. This also ends every pointer
  // that Of has handed out.
  images_.clear();
  auto add = [this](const void* key, const std::string& path) {
    if (path.empty()) return;
    QImage image = LoadSkinPicture(path);
    if (!image.isNull()) images_.emplace(key, std::move(image));
  };
  for (const auto& window : skin.windows()) {
    add(window.get(), window->picture);
    for (const auto& control : window->controls) {
      add(control.get(), control->picture);
      // Taken by reference because the element's own address is the key; a copy's address would
      // never be found again.
      for (const SkinColumn& column : control->columns) add(&column, column.picture);
    }
  }
}

const QImage* SkinPictures::Find(const void* key) const {
  auto it = images_.find(key);
  return it == images_.end() ? nullptr : &it->second;
}

QFont SkinFont(const SkinControl& record, const QFont& fallback) {
  if (record.fontFace.empty()) return fallback;
  QFont font(ToQString(record.fontFace));
  font.setPixelSize(record.fontSize);
  font.setWeight(QFont::Normal);
  return font;
}

Qt::Alignment TextAlignment(Align align) {
  switch (align) {
    case Align::Left: return Qt::AlignLeft | Qt::AlignVCenter;
    case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignHCenter | Qt::AlignVCenter;
  }
}

void PaintSkinRecords(QPainter& painter, const GraphicXML& skin, const SkinWindow& window, const SkinPictures& pictures,
                      const QFont& fallback) {
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::TextAntialiasing);
  for (const SkinControl* record : skin.drawList()) {
    const bool ours = record == &window || (record->kind == ControlKind::Text && record->parent == &window);
    if (!ours) continue;
    // One copy supplies visibility, back colour and text for the whole record, as other threads
    // may change it meanwhile.
    const SkinControl::State state = record->Snapshot();
    if (!state.visible) continue;
    // The painter's origin is the client area's corner, so the window's own x and y are left out.
    const QRect rect =
        record == &window ? QRect(0, 0, window.rect.width, window.rect.height) : ToQRect(PlaceControl(*record));
    if (record->drawFlags & kDrawPicture)
      if (const QImage* picture = pictures.Of(*record)) painter.drawImage(rect, *picture);
    // The colour is opaque, so a record with both picture and fill shows only the fill.
    if ((record->drawFlags & kDrawFill) && state.backColour != kNoBackColour)
      painter.fillRect(rect, ToQColor(state.backColour));
    if (record->drawFlags & kDrawText) {
      painter.setPen(ToQColor(record->textColour));
      painter.setFont(SkinFont(*record, fallback));
      painter.drawText(rect, static_cast<int>(TextAlignment(record->align)) | kSkinTextFlags, ToQString(state.text));
    }
  }
}

}  // namespace shell
