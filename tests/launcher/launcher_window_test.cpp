// The launcher's Qt window under the offscreen platform: its layout, the
// painted version lines and progress texts with their colours, the update
// button's states, and calls from the download thread.
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <thread>

#include "launcher/launcher_window.h"
#include "shell/language_xml.h"

namespace launcher {

// Qt Test runs the private slots on one object. The tests build their own LauncherWindow and call
// Create() on it first, so no window state passes from one slot to the next; the loaded language
// is what they share.
class LauncherWindowTest : public QObject {
  Q_OBJECT

 private:
  // How many pixels in the rows [top, top + 20) of the text column have
  // the hue of `colour` (text is drawn with smoothed edges, so near is
  // enough).
  static int PixelsLike(const QImage& image, int top, QRgb colour) {
    // A channel matches when it differs by less than 60: against a wanted 255, a 196 counts and a
    // 195 does not. All three channels must match, so the blends along a letter's edge count while
    // they stay near the colour.
    int count = 0;
    for (int y = top; y < top + 20; ++y)
      for (int x = 5; x < 300; ++x) {
        QColor c = image.pixelColor(x, y);
        QColor want = QColor::fromRgb(colour);
        if (std::abs(c.red() - want.red()) < 60 && std::abs(c.green() - want.green()) < 60 &&
            std::abs(c.blue() - want.blue()) < 60)
          ++count;
      }
    return count;
  }

  shell::LanguageXML language_;

 private slots:
  // Qt Test calls this once before the tests and skips them all when it fails, so no later check
  // runs without the English texts.
  void initTestCase() {
    QCOMPARE(language_.LoadLanguage(QStringLiteral(ZMS_SOURCE_DIR "/resources").toStdString(), "en"), 0);
  }

  void makesTheWindowAndItsControls() {
    LauncherWindow window;
    QCOMPARE(window.Create(), 0);
    QVERIFY(!window.isVisible());
    QCOMPARE(window.size(), QSize(400, 400));
    QCOMPARE(window.windowTitle(), QStringLiteral("Lumo Streaming Server Update"));
    QCOMPARE(window.historyBox()->geometry(), QRect(0, 0, 400, 300));
    QVERIFY(window.historyBox()->isReadOnly());
    QCOMPARE(window.progressBar()->geometry(), QRect(0, 300, 400, 20));
    QCOMPARE(window.progressBar()->minimum(), 0);
    QCOMPARE(window.progressBar()->maximum(), 100);
    // isHidden() asks about the bar itself. isVisible() would be false here in any case, because
    // the window around it is not shown yet.
    QVERIFY(window.progressBar()->isHidden());
    QCOMPARE(window.updateButton()->geometry(), QRect(0, 345, 395, 30));
    QCOMPARE(window.updateButton()->text(), QStringLiteral("Update"));
    QCOMPARE(window.updateButton()->property("controlId").toInt(), kUpdateButtonId);
    QVERIFY(window.updateButton()->isHidden());
  }

  void showsTheOfferInRedAndBlue() {
    LauncherWindow window;
    QCOMPARE(window.Create(), 0);
    int pressed = 0;
    window.ShowOffer("Installed version : 0.4.7.0", "Available version : 0.4.8.0", "0.4.8.0: faster\r\n0.4.7.0\r\n",
                     [&] { ++pressed; });
    QVERIFY(window.isVisible());
    QVERIFY(!window.updateButton()->isHidden());
    QVERIFY(window.progressBar()->isHidden());
    QCOMPARE(window.historyBox()->toPlainText().remove('\r'), QStringLiteral("0.4.8.0: faster\n0.4.7.0\n"));
    QCOMPARE(window.installedLine(), QStringLiteral("Installed version : 0.4.7.0"));
    QCOMPARE(window.offeredLine(), QStringLiteral("Available version : 0.4.8.0"));
    QImage image = window.grab().toImage();
    // The two lines lie in bands of 20 rows, from 300 and from 320. The first band is also the
    // place of the progress bar, so the installed line can be seen only while the bar is hidden.
    QVERIFY(PixelsLike(image, 300, kInstalledColour) > 20);
    QVERIFY(PixelsLike(image, 320, kOfferedColour) > 20);
    QCOMPARE(PixelsLike(image, 320, kInstalledColour), 0);

    QTest::mouseClick(window.updateButton(), Qt::LeftButton);
    QCOMPARE(pressed, 1);
  }

  void theButtonGivesWayToTheProgressBar() {
    LauncherWindow window;
    QCOMPARE(window.Create(), 0);
    window.ShowOffer("a", "b", " ", [] {});
    window.DownloadStarted(false);
    QCOMPARE(window.updateButton()->text(), QStringLiteral("Update failed"));
    QVERIFY(!window.updateButton()->isHidden());
    window.DownloadStarted(true);
    QVERIFY(window.updateButton()->isHidden());
    QVERIFY(!window.progressBar()->isHidden());
  }

  void progressFromTheDownloadThreadReplacesTheLines() {
    LauncherWindow window;
    QCOMPARE(window.Create(), 0);
    window.ShowOffer("Installed version : 0.4.7.0", "Available version : 0.4.8.0", " ", [] {});
    window.DownloadStarted(true);
    // join() blocks the GUI thread, so ShowProgress must return without waiting for that thread.
    // QTRY_COMPARE then runs the event loop until the text has arrived.
    std::thread([&] { window.ShowProgress(Progress{Event::Download, 37}, "37% Downloading"); }).join();
    QTRY_COMPARE(window.progressText(), QStringLiteral("37% Downloading"));
    QCOMPARE(window.progressBar()->value(), 37);
    QImage image = window.grab().toImage();
    QVERIFY(PixelsLike(image, 320, kProgressColour) > 20);
    QCOMPARE(PixelsLike(image, 320, kOfferedColour), 0);
    // An event without a text moves the bar and keeps the text.
    std::thread([&] { window.ShowProgress(Progress{Event::WriteDenied, 80}, ""); }).join();
    // The bar is what changes, so the test waits for the bar. The text would compare equal even
    // before the call took effect.
    QTRY_COMPARE(window.progressBar()->value(), 80);
    QCOMPARE(window.progressText(), QStringLiteral("37% Downloading"));
  }

  void messagesAndClosingFromTheDownloadThread() {
    LauncherWindow window;
    QCOMPARE(window.Create(), 0);
    window.ShowOffer("a", "b", " ", [] {});
    QString seen;
    QTimer closer;
    // The timer also fires inside a modal box's own event loop, so it can read the box's texts and
    // close it. Without it nobody would dismiss the box.
    connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen = box->windowTitle() + ": " + box->text();
        box->close();
      }
    });
    closer.start(20);
    std::thread([&] { window.Show("Access error", "The file could not be written."); }).join();
    QTRY_COMPARE(seen, QStringLiteral("Access error: The file could not be written."));
    std::thread([&] { window.Close(); }).join();
    QTRY_VERIFY(!window.isVisible());
  }
};

}  // namespace launcher

QTEST_MAIN(launcher::LauncherWindowTest)
#include "launcher_window_test.moc"
