// Decoding parameters, the decode into an image and the viewer window.
#include "fake_store.h"
#include "picgen.h"
#include "picture.h"
#include "settings.h"
#include "test_registry.h"
#include "viewer.h"

#include <QLabel>
#include <QTest>

using namespace dokvira;
using namespace dokvira::test;

namespace {

// One 704 x 288 field as a JPEG file (family 3): left half red, right half blue.
QByteArray twoColourPicture() {
    // Checks the station's picture path: the decoder flags and parameters chosen from a field
    // value, the texts for decode results, the aspect width, decoding a JPEG into a QImage, and
    // the viewer window built on these. The helpers build one synthetic two-colour picture and one
    // picture record around it. Each viewer case opens that record, waits for the decode and then
    // inspects window size, label and a grab of the picture area. near() absorbs the colour drift
    // of lossy JPEG, so every colour check compares within a tolerance rather than exactly.
    kdmpic::Bitmap b;
    b.width = 704;
    b.height = 288;
    // Three bytes per pixel with no row padding: 704 × 288 × 3 = 608,256 bytes.
    b.bgr.resize(size_t(b.width) * b.height * 3);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            uint8_t* p = &b.bgr[(size_t(y) * b.width + x) * 3];
            const bool left = x < b.width / 2;
            // p[2] carries 220 on the left, and the decode checks expect red 220 on the left, so
            // p[2] is the byte read back as red and p[0] the one read as blue.
            p[0] = left ? 0 : 220;
            p[1] = 30;
            p[2] = left ? 220 : 0;
        }
    const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(b, 5);
    // Copies the encoder's bytes into a QByteArray, the form PictureRecord::data and decodePicture
    // take.
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
}

// Builds a record as a successful fetch would return it, with field value 0 and a fixed picture
// time; only the data and the algorithm vary between callers.
PictureRecord record(const QByteArray& data, uint32_t alg) {
    PictureRecord r;
    r.found = true;
    r.data = data;
    r.compAlg = alg;
    r.topField = 0;
    r.picTime = "2005/03/17 14:05:09,123";
    return r;
}

// Each channel may differ by up to 23, because JPEG coding moves the pure 220/30/0 colours
// slightly and an exact comparison would fail.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

} // namespace

class PictureTest : public QObject {
    Q_OBJECT
private slots:
    // Rows probe the edges of each group: 9 and 15 give the same word, as do 17 and 23, while 24
    // gives the same word as 0.
    void flags_data() {
        QTest::addColumn<int>("topField");
        QTest::addColumn<uint>("flags");
        QTest::newRow("0") << 0 << 0xE00u;
        QTest::newRow("1") << 1 << 0xE00u;
        QTest::newRow("2") << 2 << 0x2C00u;
        QTest::newRow("3") << 3 << 0xE00u;
        QTest::newRow("9") << 9 << 0x20E00u;
        QTest::newRow("10") << 10 << 0x22C00u;
        QTest::newRow("15") << 15 << 0x20E00u;
        QTest::newRow("17") << 17 << 0x40E00u;
        QTest::newRow("23") << 23 << 0x40E00u;
        QTest::newRow("24") << 24 << 0xE00u;
        // The row name states that -1 reaches decompressFlags as a large unsigned value; it must
        // give the same word as 0 and 24.
        QTest::newRow("-1 is large unsigned") << -1 << 0xE00u;
    }
    void flags() {
        QFETCH(int, topField);
        QFETCH(uint, flags);
        QCOMPARE(decompressFlags(topField), uint32_t(flags));
        // The parameter block is checked identically for every row: the algorithm passes through
        // unchanged, norm, output format and both buffers stay zero, and the extended-parameters
        // bit stays clear even though Size is the extended size.
        const DecompressParams p = decompressParams(0x03050100u, topField);
        QCOMPARE(p.Size, DCI_PARAMS_EXTENDED_SIZE);
        QCOMPARE(p.CompAlg, 0x03050100u);
        QCOMPARE(p.VideoNorm, 0);
        QCOMPARE(p.OutputFormat, 0);
        QVERIFY(p.CoefBuffer == nullptr && p.DcValues == nullptr);
        QCOMPARE(p.Flags & DCI_FLAG_EXTENDED_PARAMS, 0u);
    }
    void resultTexts_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        // Four fixed negative codes have texts of their own; any other code, here 0x3F, gets the
        // general failure text.
        QTest::newRow("algorithm") << -65535 << "Decompressor algorithm fault.";
        QTest::newRow("size") << -65534 << "Picture size error.";
        QTest::newRow("exception") << -65533 << "Unknown error while drawing picture";
        QTest::newRow("mmx") << -65532 << "MMX support not found.";
        QTest::newRow("other") << 0x3F << "Picture draw failed.";
    }
    void resultTexts() {
        QFETCH(int, result);
        QFETCH(QString, text);
        QCOMPARE(pictureResultText(result), text);
    }
    void aspect() {
        // Both expectations fit a width of about 1.075 times the height, rounded down: 374 gives
        // 402 and 576 gives 619.
        QCOMPARE(aspectWidth(374), 402);
        QCOMPARE(aspectWidth(576), 619);
    }
    void decodes_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<uint>("alg");
        QTest::addColumn<int>("result");
        const QByteArray jpeg = twoColourPicture();
        QTest::newRow("jpeg file") << jpeg << uint(DCI_MAKE_ALG(3, 5, 256)) << 0;
        // The same bytes are accepted under family 3 but give -65535 under family 9.
        QTest::newRow("unknown family") << jpeg << uint(DCI_MAKE_ALG(9, 5, 256)) << -65535;
        QTest::newRow("cut short") << jpeg.left(200) << uint(DCI_MAKE_ALG(3, 5, 256)) << -1;
        QTest::newRow("empty") << QByteArray() << uint(DCI_MAKE_ALG(3, 5, 256)) << -1;
    }
    void decodes() {
        QFETCH(QByteArray, data);
        QFETCH(uint, alg);
        QFETCH(int, result);
        // The decoder is set up before and shut down after each decode, so every row runs in its
        // own Init/Done pair.
        DCI_Init();
        const DecodedPicture d = decodePicture(data, alg, 0);
        DCI_Done();
        // When the expected result is -1, only failure is checked: any nonzero code and no image,
        // as a stream cut to 200 bytes or an empty one need not fail with one fixed code.
        if (result == -1) {
            QVERIFY(d.result != 0);
            QVERIFY(d.image.isNull());
            return;
        }
        QCOMPARE(d.result, result);
        if (result != 0) {
            QVERIFY(d.image.isNull());
            return;
        }
        // The 288-row field comes back 576 rows high, twice its height, with the width kept.
        QCOMPARE(d.image.size(), QSize(704, 576));
        // Top-down, red left and blue right: rows and channels are the right way round.
        QVERIFY(near(d.image.pixelColor(100, 20), QColor(220, 30, 0)));
        // (100, 20) lies in the left half and (600, 550) in the right, near the top and the
        // bottom.
        QVERIFY(near(d.image.pixelColor(600, 550), QColor(0, 30, 220)));
    }
    void viewerShowsPictureAndLabel_data() {
        QTest::addColumn<QString>("print");
        QTest::addColumn<QString>("colorIndex");
        QTest::addColumn<bool>("labelShown");
        QTest::addColumn<QColor>("color");
        // With an empty print setting the label is hidden but its colour is still checked and
        // stays the default red; with printing on, an empty colour index gives red and index 15
        // gives teal.
        QTest::newRow("hidden") << ""
                                << "" << false << QColor(255, 0, 0);
        QTest::newRow("default red") << "Yes"
                                     << "" << true << QColor(255, 0, 0);
        QTest::newRow("teal") << "Yes"
                              << "15" << true << QColor(0, 128, 128);
    }
    void viewerShowsPictureAndLabel() {
        QFETCH(QString, print);
        QFETCH(QString, colorIndex);
        QFETCH(bool, labelShown);
        QFETCH(QColor, color);
        Doubles doubles;
        TempSettings t;
        t.settings.setText(key::PrintDocInfoOnPicture, print);
        t.settings.setText(key::DocInfoColor, colorIndex);
        ShowPictureForm viewer(t.settings);
        // The info text has two lines, a time and an Arabic name, and must reach the label
        // unchanged.
        viewer.openPicture(record(twoColourPicture(), DCI_MAKE_ALG(3, 5, 256)),
                           QString::fromUtf8("2005/03/17 14:05:09\nمحمد"));
        QVERIFY(viewer.waitForDecode());
        QCOMPARE(viewer.windowTitle(), QString("Document Viewer"));
        // Both the size and the minimum size are 402 × 374, the aspect width of a 374-high window.
        QCOMPARE(viewer.size(), QSize(402, 374));
        QCOMPARE(viewer.minimumSize(), QSize(402, 374));
        QCOMPARE(viewer.decoded().result, 0);
        QCOMPARE(viewer.infoLabel()->isVisible(), labelShown);
        QCOMPARE(viewer.infoLabel()->palette().color(QPalette::WindowText), color);
        QCOMPARE(viewer.infoLabel()->text(), QString::fromUtf8("2005/03/17 14:05:09\nمحمد"));
        // The label is 377 × 37 in every row, whether shown or hidden.
        QCOMPARE(viewer.infoLabel()->size(), QSize(377, 37));
        // A successful open prompts nothing.
        QVERIFY(doubles.prompts->seen.empty());
        // The picture is stretched over the whole area.
        const QImage shot = viewer.pictureArea()->grab().toImage();
        // Samples near the left and right edges check that the two halves reach the edges of the
        // grabbed area.
        QVERIFY(near(shot.pixelColor(40, 10), QColor(220, 30, 0)));
        QVERIFY(near(shot.pixelColor(shot.width() - 10, shot.height() / 2), QColor(0, 30, 220)));
        viewer.close();
    }
    void undecodablePictureSaysWhy() {
        Doubles doubles;
        TempSettings t;
        ShowPictureForm viewer(t.settings);
        // Family 0x77 is refused, and the viewer passes on to the prompt the same text that
        // resultTexts maps -65535 to.
        viewer.openPicture(record(twoColourPicture(), DCI_MAKE_ALG(0x77, 5, 256)), "x");
        QVERIFY(viewer.waitForDecode());
        QCOMPARE(viewer.decoded().result, -65535);
        QCOMPARE(doubles.prompts->texts(), QStringList{"Decompressor algorithm fault."});
        viewer.close();
    }
    void keepsAspectRatio_data() {
        QTest::addColumn<QString>("keep");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("width");
        // resize asks for 700 wide: with the ratio kept the width is recomputed from the height
        // (374 → 402, 500 → 537), and without it 700 stays.
        QTest::newRow("kept at 374") << "Yes" << 374 << 402;
        QTest::newRow("kept at 500") << "Yes" << 500 << 537;
        QTest::newRow("free") << "" << 500 << 700;
    }
    void keepsAspectRatio() {
        QFETCH(QString, keep);
        QFETCH(int, height);
        QFETCH(int, width);
        Doubles doubles;
        TempSettings t;
        t.settings.setText(key::KeepPictureAspectRatio, keep);
        ShowPictureForm viewer(t.settings);
        viewer.openPicture(record(twoColourPicture(), DCI_MAKE_ALG(3, 5, 256)), "x");
        viewer.waitForDecode();
        viewer.resize(700, height);
        // The size is polled, so a correction made after resize returns still counts.
        QTRY_COMPARE(viewer.size(), QSize(width, height));
        // Either way the picture fills the window, without bands; the
        // information label sits on the picture.
        const QImage shot = viewer.pictureArea()->grab().toImage();
        // Three samples down the left quarter, at top, bottom and middle, are all red: the picture
        // covers the full height with no bands.
        QVERIFY(near(shot.pixelColor(shot.width() / 4, 6), QColor(220, 30, 0)));
        QVERIFY(near(shot.pixelColor(shot.width() / 4, shot.height() - 6), QColor(220, 30, 0)));
        QVERIFY(near(shot.pixelColor(shot.width() / 4, shot.height() / 2), QColor(220, 30, 0)));
        const QRect label = viewer.infoLabel()->geometry();
        // The label's bottom is the last pixel row of the picture area and its left edge is x = 0,
        // so it sits on the picture's bottom-left corner.
        QCOMPARE(label.bottom(), viewer.pictureArea()->height() - 1);
        QCOMPARE(label.left(), 0);
        viewer.close();
    }
    void doubleClickMaximisesAndRestores() {
        Doubles doubles;
        TempSettings t;
        ShowPictureForm viewer(t.settings);
        viewer.openPicture(record(twoColourPicture(), DCI_MAKE_ALG(3, 5, 256)), "x");
        viewer.waitForDecode();
        QVERIFY(!viewer.maximisedFlag());
        // Each left double-click on the picture area toggles maximisation, and each state change
        // is polled.
        QTest::mouseDClick(viewer.pictureArea(), Qt::LeftButton);
        QTRY_VERIFY(viewer.maximisedFlag());
        QVERIFY(viewer.windowState() & Qt::WindowMaximized);
        QTest::mouseDClick(viewer.pictureArea(), Qt::LeftButton);
        QTRY_VERIFY(!viewer.maximisedFlag());
        viewer.close();
    }
    void opensMaximisedWhenAsked() {
        Doubles doubles;
        TempSettings t;
        // With this setting at Yes, the viewer maximises by itself after the open.
        t.settings.setText(key::OpenDocWindowMaximized, "Yes");
        ShowPictureForm viewer(t.settings);
        viewer.openPicture(record(twoColourPicture(), DCI_MAKE_ALG(3, 5, 256)), "x");
        viewer.waitForDecode();
        QTRY_VERIFY(viewer.maximisedFlag());
        viewer.close();
    }
};
DOKVIRA_TEST(PictureTest)

#include "picture_tests.moc"
