// Draws the pictures of the default skin (resources/graphic.xml) and the
// program's icon, and writes them as PNG files:
//
//   draw_skin SKIN_FOLDER ICON_FOLDER [THEME_FOLDER]
//
// Into SKIN_FOLDER:
//   skin_background.png  the main window's background: header band with
//                        the logo and the status pill, the card behind the
//                        pages, the footer line
//   skin_lamp_ring.png   the bezel laid over the status lamp (control
//                        100), round hole, corners in the pill's colour
//   skin_open.png        the picture of the folder list's ">>" column
// Into ICON_FOLDER:
//   program_icon.png     the window and tray icon, compiled into the
//                        desktop backend
// Into THEME_FOLDER (when given):
//   hicolor/NxN/apps/zanth-media-server.png
//                        the installed icon in each size of the theme,
//                        each drawn at its own size
//
// Everything is drawn at twice the size the skin shows it, so it stays
// sharp at 200 % scaling. The rectangles below are the skin's (in its
// pixels); keep them in step with graphic.xml. Run it through
// shell/tools/draw_skin.sh, which builds it and writes into resources/.
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRectF>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

constexpr int kScale = 2;
// The sizes of the hicolor theme's application icons.
constexpr int kThemeIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
constexpr int kWindowWidth = 820;
constexpr int kWindowHeight = 560;
constexpr int kHeaderHeight = 88;
const QRectF kLogo(24, 18, 52, 52);
const QRectF kStatusPill(540, 26, 258, 36);
const QRectF kLampRing(553, 35, 18, 18);  // the lamp itself is 14 × 14 inside it
const QRectF kCard(16, 132, 788, 360);
constexpr int kFooterLine = 500;
constexpr int kOpenCellWidth = 46, kOpenCellHeight = 34;

const QColor kHeaderLeft(0x16, 0x3A, 0x70);
const QColor kHeaderRight(0x11, 0x84, 0x8A);
const QColor kBody(0xEE, 0xF2, 0xF7);
const QColor kCardColour(0xFF, 0xFF, 0xFF);
const QColor kCardEdge(0xD5, 0xDD, 0xE8);
const QColor kPill(0x0E, 0x2C, 0x52);
const QColor kAccent(0x1E, 0x6F, 0xD9);

QImage Canvas(int width, int height) {
  QImage image(width * kScale, height * kScale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A painter in skin pixels over a canvas of twice the size.
class SkinPainter : public QPainter {
 public:
  explicit SkinPainter(QImage& image) : QPainter(&image) {
    setRenderHint(QPainter::Antialiasing);
    scale(kScale, kScale);
  }
};

// An eighth note filling `box`: an oval head, a stem and a flag.
void DrawNote(QPainter& painter, const QRectF& box, const QColor& colour) {
  const double w = box.width(), h = box.height();
  QPainterPath note;
  note.setFillRule(Qt::WindingFill);
  QPainterPath head;
  head.addEllipse(QRectF(0, 0, w * 0.46, h * 0.30));
  QTransform tilt;
  tilt.translate(box.x() + w * 0.14, box.y() + h * 0.62);
  tilt.rotate(-22);
  note.addPath(tilt.map(head));
  note.addRect(QRectF(box.x() + w * 0.50, box.y() + h * 0.12, w * 0.085, h * 0.62));
  QPainterPath flag;
  flag.moveTo(box.x() + w * 0.50, box.y() + h * 0.10);
  flag.cubicTo(box.x() + w * 0.62, box.y() + h * 0.26, box.x() + w * 0.94, box.y() + h * 0.30, box.x() + w * 0.80,
               box.y() + h * 0.58);
  flag.cubicTo(box.x() + w * 0.86, box.y() + h * 0.38, box.x() + w * 0.70, box.y() + h * 0.32, box.x() + w * 0.585,
               box.y() + h * 0.30);
  flag.closeSubpath();
  note.addPath(flag);
  painter.fillPath(note.simplified(), colour);
}

QImage Background() {
  QImage image = Canvas(kWindowWidth, kWindowHeight);
  SkinPainter p(image);
  p.fillRect(QRectF(0, 0, kWindowWidth, kWindowHeight), kBody);

  // Header: a diagonal blue-to-teal band with two soft circles of light.
  QLinearGradient band(0, 0, kWindowWidth, kHeaderHeight);
  band.setColorAt(0, kHeaderLeft);
  band.setColorAt(1, kHeaderRight);
  p.fillRect(QRectF(0, 0, kWindowWidth, kHeaderHeight), band);
  p.save();
  p.setClipRect(QRectF(0, 0, kWindowWidth, kHeaderHeight));
  for (const auto& [centre, radius] : {std::pair{QPointF(360, -40), 150.0}, std::pair{QPointF(700, 120), 180.0}}) {
    QRadialGradient glow(centre, radius);
    glow.setColorAt(0, QColor(255, 255, 255, 34));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(glow);
    p.setPen(Qt::NoPen);
    p.drawEllipse(centre, radius, radius);
  }
  p.restore();
  p.fillRect(QRectF(0, kHeaderHeight, kWindowWidth, 1), QColor(0, 0, 0, 40));

  // Logo: a white disc with the note in the header's blue.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 240));
  p.drawEllipse(kLogo);
  DrawNote(p, kLogo.adjusted(9, 7, -9, -7), kHeaderLeft);

  // The status pill behind the lamp and the status text.
  p.setBrush(kPill);
  p.drawRoundedRect(kStatusPill, kStatusPill.height() / 2, kStatusPill.height() / 2);

  // The card behind the pages, with a soft shadow.
  for (int i = 4; i >= 1; --i) {
    p.setBrush(QColor(20, 40, 70, 7));
    p.drawRoundedRect(kCard.adjusted(-i, -i + 2, i, i + 2), 10 + i, 10 + i);
  }
  p.setBrush(kCardColour);
  p.setPen(QPen(kCardEdge, 1));
  p.drawRoundedRect(kCard, 10, 10);

  // Footer: a thin rule and an accent mark before the scan text.
  p.setPen(Qt::NoPen);
  p.fillRect(QRectF(16, kFooterLine, kWindowWidth - 32, 1), kCardEdge);
  p.setBrush(kAccent);
  p.drawRoundedRect(QRectF(16, 518, 3, 20), 1.5, 1.5);
  return image;
}

QImage LampRing() {
  const QRectF box(0, 0, kLampRing.width(), kLampRing.height());
  QImage image = Canvas(static_cast<int>(box.width()), static_cast<int>(box.height()));
  SkinPainter p(image);
  // Corners in the pill's colour, so the square lamp shows as a disc.
  QPainterPath corners;
  corners.addRect(box);
  QPainterPath hole;
  hole.addEllipse(box.adjusted(2, 2, -2, -2));
  p.fillPath(corners.subtracted(hole), kPill);
  // A bezel and a highlight.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 150), 1.2));
  p.drawEllipse(box.adjusted(2.2, 2.2, -2.2, -2.2));
  QRadialGradient shine(QPointF(box.width() * 0.38, box.height() * 0.34), box.width() * 0.34);
  shine.setColorAt(0, QColor(255, 255, 255, 150));
  shine.setColorAt(1, QColor(255, 255, 255, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shine);
  p.drawEllipse(box.adjusted(3, 3, -3, -3));
  return image;
}

QImage OpenCell() {
  QImage image = Canvas(kOpenCellWidth, kOpenCellHeight);
  SkinPainter p(image);
  p.fillRect(QRectF(0, 0, kOpenCellWidth, kOpenCellHeight), Qt::white);
  const QRectF button(7, 6, kOpenCellWidth - 14, kOpenCellHeight - 12);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xE6, 0xEF, 0xFB));
  p.drawRoundedRect(button, 6, 6);
  // An arrow leaving a box: "open".
  const QPointF c = button.center();
  QPen line(kAccent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  QPainterPath box;
  box.moveTo(c + QPointF(-1, -7));
  box.lineTo(c + QPointF(-7, -7));
  box.lineTo(c + QPointF(-7, 6));
  box.lineTo(c + QPointF(6, 6));
  box.lineTo(c + QPointF(6, 0));
  p.drawPath(box);
  p.drawLine(c + QPointF(-2, 1), c + QPointF(7, -8));
  p.drawLine(c + QPointF(2, -8), c + QPointF(7, -8));
  p.drawLine(c + QPointF(7, -8), c + QPointF(7, -3));
  return image;
}

// The program's icon, `pixels` square: a white note on the header's
// blue-to-teal rounded square, laid out on a 64-unit grid.
QImage ProgramIcon(int pixels) {
  constexpr double kGrid = 64;
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(pixels / kGrid, pixels / kGrid);
  QLinearGradient fill(0, 0, kGrid, kGrid);
  fill.setColorAt(0, kHeaderLeft);
  fill.setColorAt(1, kHeaderRight);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(2, 2, kGrid - 4, kGrid - 4), 14, 14);
  DrawNote(p, QRectF(14, 11, kGrid - 28, kGrid - 22), Qt::white);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: draw_skin SKIN_FOLDER ICON_FOLDER [THEME_FOLDER]\n");
    return 2;
  }
  const QString skin = QString::fromLocal8Bit(argv[1]);
  const QString icons = QString::fromLocal8Bit(argv[2]);
  struct Picture {
    QString path;
    QImage image;
  };
  std::vector<Picture> pictures = {
      {skin + "/skin_background.png", Background()},
      {skin + "/skin_lamp_ring.png", LampRing()},
      {skin + "/skin_open.png", OpenCell()},
      {icons + "/program_icon.png", ProgramIcon(64 * kScale)},
  };
  if (argc == 4) {
    // The desktop's icon theme: one picture per size, drawn at that size.
    const QString theme = QString::fromLocal8Bit(argv[3]);
    for (int size : kThemeIconSizes) {
      const QString folder = QString("%1/hicolor/%2x%2/apps").arg(theme).arg(size);
      if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "draw_skin: cannot make %s\n", qPrintable(folder));
        return 1;
      }
      pictures.push_back({folder + "/zanth-media-server.png", ProgramIcon(size)});
    }
  }
  for (const Picture& picture : pictures) {
    if (!picture.image.save(picture.path, "PNG")) {
      std::fprintf(stderr, "draw_skin: cannot write %s\n", qPrintable(picture.path));
      return 1;
    }
  }
  return 0;
}
