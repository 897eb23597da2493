// SkinWindowWidget: what a skin window paints itself, read back as pixels
// (back colours, the "none" colour, hidden records, records with nothing
// to draw, pictures, text alignment, the painting order), and the folders
// dropped on it.
#include "shell/qt/skin_window_widget.h"

#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QtEndian>

#include "tests/shell/qt/qt_test_support.h"

namespace shell {
namespace {

using qt_testing::CountColour;
using qt_testing::Grab;
using qt_testing::PixelAt;
using qt_testing::TestSkin;

// A skin window built from `skin`, with its pictures loaded.
struct Painted {
  // Pictures are loaded before the widget is made and painted, so files a test writes itself must
  // exist before this runs. The widget reads the skin's records again at each paint, so the skin
  // has to outlive this object.
  explicit Painted(TestSkin& skin) {
    pictures.Load(skin.skin());
    widget =
        std::make_unique<SkinWindowWidget>(skin.skin(), *skin.skin().MainWindow(), pictures, SkinWindowWidget::Hooks{});
    image = Grab(widget.get());
  }
  // The palette's value carries alpha in its top byte. Masking it off makes it comparable with
  // PixelAt: FFEFEFEF becomes EFEFEF.
  Colour background() const { return widget->palette().color(QPalette::Window).rgb() & 0xFFFFFF; }
  // Declared before the widget, so that it is destroyed after the widget that was given it.
  SkinPictures pictures;
  std::unique_ptr<SkinWindowWidget> widget;
  QImage image;
};

// CRC-32 as PNG chunks carry it.
quint32 Crc32(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (char byte : bytes) {
    // The cast keeps a byte such as 0x89 from being sign-extended where char is signed, which
    // would disturb the upper 24 bits.
    crc ^= static_cast<quint8>(byte);
    // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG file whose header claims `width` x `height` and that has no pixels.
QByteArray PngHeaderOnly(quint32 width, quint32 height) {
  QByteArray ihdr("IHDR");
  // PNG numbers are big-endian, whatever the byte order of the machine.
  auto append32 = [](QByteArray& to, quint32 value) {
    quint32 big = qToBigEndian(value);
    to.append(reinterpret_cast<const char*>(&big), 4);
  };
  append32(ihdr, width);
  append32(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes, at which the data would
  // otherwise end.
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  QByteArray file("\x89PNG\r\n\x1a\n", 8);
  // The length counts only the chunk's data: 4 + 4 + 5 = 13. The checksum below also covers the
  // type "IHDR", but not the length itself.
  append32(file, 13);
  file.append(ihdr);
  append32(file, Crc32(ihdr));
  return file;
}

}  // namespace

// There is no shared setup: each test writes a small skin, has it painted and compares single
// pixels or counts of pixels with the colours the skin asks for.
class SkinWindowWidgetTest : public QObject {
  Q_OBJECT

 private slots:
  void backColoursFillTheirControlsUnlessHiddenOrNone() {
    TestSkin skin(R"(<window width="200" height="40">
      <text_ctrl x="0" y="0" width="20" height="20" back_color="FFFFFE"/>
      <text_ctrl x="30" y="0" width="20" height="20" back_color="FFFFFF"/>
      <text_ctrl x="60" y="0" width="20" height="20" back_color="0000FF" show="True"/>
      <text_ctrl x="90" y="0" width="20" height="20"/>
      <text_ctrl x="120" y="0" width="20" height="20" back_color="00FF00" show="true"/>
      <text_ctrl x="150" y="0" width="20" height="20" back_color="FF0000"/>
    </window>)");
    QCOMPARE(skin.result(), 0);
    Painted painted(skin);
    // If the window's own background had the colour of the first control, finding that colour
    // below would prove nothing.
    QVERIFY(painted.background() != 0xFEFFFFu);
    QCOMPARE(PixelAt(painted.image, 10, 10), 0xFEFFFFu);              // COLORREF FFFFFE is RGB FE FF FF
    QCOMPARE(PixelAt(painted.image, 40, 10), painted.background());   // FFFFFF: no fill
    QCOMPARE(PixelAt(painted.image, 70, 10), painted.background());   // show="True": hidden
    QCOMPARE(PixelAt(painted.image, 100, 10), painted.background());  // neither title nor colour
    QCOMPARE(PixelAt(painted.image, 130, 10), 0x00FF00u);
    QCOMPARE(PixelAt(painted.image, 160, 10), 0x0000FFu);  // COLORREF FF0000 is blue
    // Only the rectangle is filled.
    QCOMPARE(PixelAt(painted.image, 10, 30), painted.background());
  }

  void textsAreDrawnInTheirColourAndAlignment() {
    TestSkin skin(R"(<window width="200" height="40" font="DejaVu Sans">
      <text_ctrl x="0" y="0" width="100" height="40" title="WW" color="0000FF" back_color="FFFF00" align="left"
                 font="DejaVu Sans" font_size="24"/>
      <text_ctrl x="100" y="0" width="100" height="40" title="WW" color="0000FF" back_color="FFFF00" align="right"
                 font="DejaVu Sans" font_size="24"/>
    </window>)");
    Painted painted(skin);
    const Colour cyan = 0x00FFFF;  // COLORREF FFFF00
    // Counts the pixels in the given columns that are not background, including the blended edges
    // of the letters. Both ends belong to the range: 0 to 49 is 50 columns of 40 rows, so 2000
    // less the cyan ones.
    auto inked = [&](int left, int right) {
      return (right - left + 1) * 40 - CountColour(painted.image, QRect(left, 0, right - left + 1, 40), cyan);
    };
    // Left aligned: ink in the left half of its rectangle only; right
    // aligned: in the right half only.
    QVERIFY(inked(0, 49) > 50);
    QCOMPARE(inked(50, 99), 0);
    QCOMPARE(inked(100, 149), 0);
    QVERIFY(inked(150, 199) > 50);
    // The ink is the text colour (red), vertically centred.
    QVERIFY(CountColour(painted.image, QRect(0, 0, 50, 40), 0xFF0000) > 0);
    // 50 columns by 5 rows are 250 pixels. All of them are cyan at the top and at the bottom, so
    // the text touches neither edge.
    QCOMPARE(CountColour(painted.image, QRect(0, 0, 50, 5), cyan), 250);
    QCOMPARE(CountColour(painted.image, QRect(0, 35, 50, 5), cyan), 250);
  }

  void picturesAreStretchedAndTheWindowsLiesBeneath() {
    TestSkin skin(R"(<window width="120" height="60" background="blue.png">
      <text_ctrl x="0" y="0" width="40" height="20" background="red.png"/>
      <text_ctrl x="50" y="0" width="40" height="20" background="missing.png" back_color="00FF00"/>
      <text_ctrl x="0" y="30" width="60" height="20" back_color="0000FF"/>
      <text_ctrl x="30" y="30" width="60" height="20" back_color="00FF00"/>
      <button_ctrl x="100" y="0" width="20" height="20" background="red.png"/>
    </window>)",
                  {{"blue.png", QColor(0, 0, 255)}, {"red.png", QColor(255, 0, 0)}});
    Painted painted(skin);
    QCOMPARE(PixelAt(painted.image, 1, 1), 0xFF0000u);  // the 4 x 4 picture covers its 40 x 20
    // Near the far corner of the 40 x 20 rectangle. A picture drawn in its own size would end at
    // pixel 3 and leave this point blue.
    QCOMPARE(PixelAt(painted.image, 38, 18), 0xFF0000u);
    QCOMPARE(PixelAt(painted.image, 60, 10), 0x00FF00u);   // an unreadable picture is left out
    QCOMPARE(PixelAt(painted.image, 110, 55), 0x0000FFu);  // the window's picture, under the controls
    // Later records are painted over earlier ones.
    QCOMPARE(PixelAt(painted.image, 10, 40), 0xFF0000u);
    // The two rectangles overlap from x = 30 to 59. At 45 both cover the point, and the second one
    // in the skin wins.
    QCOMPARE(PixelAt(painted.image, 45, 40), 0x00FF00u);
  }

  void hugeOrBrokenPicturesAreLeftOut() {
    TestSkin skin(R"(<window width="100" height="20">
      <text_ctrl x="0" y="0" width="20" height="20" background="huge.png" back_color="00FF00"/>
      <text_ctrl x="30" y="0" width="20" height="20" background="broken.png" back_color="00FF00"/>
      <text_ctrl x="60" y="0" width="20" height="20" background="fine.png"/>
    </window>)",
                  {{"fine.png", QColor(255, 0, 0)}});
    // QVERIFY leaves only this lambda when it fails, not the test. The file is closed, and its
    // bytes written out, when the lambda ends, so it can be read right afterwards.
    auto write = [&](const char* name, const QByteArray& bytes) {
      QFile file(QString::fromStdString(skin.folder() + "/" + name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(bytes);
    };
    // At 3 bytes a pixel the claimed size would need 100000 x 100000 x 3 bytes, or 30 GB. The
    // loader has to turn it down without getting that memory.
    write("huge.png", PngHeaderOnly(100000, 100000));
    write("broken.png", QByteArray(64, '\x5a'));
    // Each kind of failure gives a null picture, so the painter needs only one test to leave it
    // out. The good file below shows that the loader does not refuse everything.
    QVERIFY(LoadSkinPicture(skin.folder() + "/huge.png").isNull());
    QVERIFY(LoadSkinPicture(skin.folder() + "/broken.png").isNull());
    QVERIFY(LoadSkinPicture(skin.folder() + "/missing.png").isNull());
    QVERIFY(!LoadSkinPicture(skin.folder() + "/fine.png").isNull());
    Painted painted(skin);
    // The back colour shows where the picture could not be loaded, so a bad picture does not cost
    // the control its fill.
    QCOMPARE(PixelAt(painted.image, 10, 10), 0x00FF00u);
    QCOMPARE(PixelAt(painted.image, 40, 10), 0x00FF00u);
    QCOMPARE(PixelAt(painted.image, 70, 10), 0xFF0000u);
  }

  void stateChangesShowOnTheNextPaint() {
    TestSkin skin(R"(<window width="60" height="20">
      <text_ctrl id="100" x="0" y="0" width="20" height="20" back_color="C8C8C8"/>
      <text_ctrl id="5" x="30" y="0" width="20" height="20" back_color="0000FF" show="false"/>
    </window>)");
    Painted painted(skin);
    QCOMPARE(PixelAt(painted.image, 10, 10), kLampStopped);
    // Only the records are changed; the widget is told nothing. The next paint must pick up both
    // the new colour and the control that was hidden.
    skin.skin().FindControl(100)->SetBackColour(kLampRunning);
    skin.skin().FindControl(5)->SetVisible(true);
    QImage again = Grab(painted.widget.get());
    QCOMPARE(PixelAt(again, 10, 10), kLampRunning);
    QCOMPARE(PixelAt(again, 40, 10), 0xFF0000u);
  }

  void droppedLocalPathsAreHandedOverInOrder() {
    TestSkin skin("<window width='100' height='100'/>");
    SkinPictures pictures;
    std::vector<std::vector<std::string>> drops;
    SkinWindowWidget::Hooks hooks;
    hooks.dropped = [&](const std::vector<std::string>& paths) { drops.push_back(paths); };
    SkinWindowWidget widget(skin.skin(), *skin.skin().MainWindow(), pictures, hooks);
    QVERIFY(widget.acceptDrops());

    QMimeData mime;
    // The web address stands between two local files, so the check below shows both that it is
    // left out and that the others keep their order.
    mime.setUrls({QUrl::fromLocalFile("/srv/music/Jazz"), QUrl("http://example.invalid/x"),
                  QUrl::fromLocalFile("/srv/music/a.flac")});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so that the acceptance seen below can only come from the widget.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(&widget, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &drop);
    QCOMPARE(drops.size(), std::size_t{1});
    QCOMPARE(drops[0], (std::vector<std::string>{"/srv/music/Jazz", "/srv/music/a.flac"}));

    QMimeData text;
    text.setText("not a path");
    // Without a path to take, the drag is refused when it enters, and the user sees that nothing
    // can be dropped here.
    QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    QCoreApplication::sendEvent(&widget, &refused);
    QVERIFY(!refused.isAccepted());
  }
};

}  // namespace shell

// Painting a widget needs a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(shell::SkinWindowWidgetTest)
#include "tst_skin_window_widget.moc"
