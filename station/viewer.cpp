/*
 * Implements the document viewer dialog. `prepare` stores a picture record and the label text. On
 * each opening, `showEvent` resets the window, applies the settings, starts the picture library
 * and decodes the picture on a worker thread. `decodeFinished` keeps the result in `m_decoded` and
 * gives `PictureArea` a pointer to it; the area paints that image stretched, or "No Picture".
 * `hideEvent` and the destructor wait for any running decode, clear that pointer and stop the
 * library, while `m_decoding` makes sure a finished decode is taken up at most once.
 */
#include "viewer.h"

#include "prompts.h"
#include "settings.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace dokvira {

namespace {
// Also the minimum size; `showEvent` returns the window to this size on every opening.
constexpr int kViewerWidth = 402;
constexpr int kViewerHeight = 374;
} // namespace

void PictureArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    // Null until a decode has finished, and cleared again by `prepare` and `hideEvent`, so the
    // area stays blank in between.
    if (!m_picture)
        return;
    if (m_picture->result == DCI_OK && !m_picture->image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretched over the whole area in either mode: with aspect keeping
        // on, the window's width rule is what keeps the picture's shape.
        painter.drawImage(QRect(1, 1, width() - 1, height() - 1), m_picture->image);
        return;
    }
    // Reached when decoding failed or gave an empty image.
    const QString text = QStringLiteral("No Picture");
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(text);
    const int h = fm.height();
    // Centred by hand: in an area 402 wide with text 70 wide, x is 201 - 35 = 166.
    painter.drawText(QRect(width() / 2 - w / 2, height() / 2 - h / 2, w, h), Qt::AlignCenter, text);
}

void PictureArea::mouseDoubleClickEvent(QMouseEvent* event) {
    emit doubleClicked();
    event->accept();
}

ShowPictureForm::ShowPictureForm(StationSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(QStringLiteral("Document Viewer"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setMinimumSize(kViewerWidth, kViewerHeight);
    resize(kViewerWidth, kViewerHeight);

    m_area = new PictureArea(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_area);

    // Over the lower left part of the picture, outside the layout.
    m_info = new QLabel(m_area);
    m_info->setLayoutDirection(Qt::RightToLeft);
    m_info->setAttribute(Qt::WA_TranslucentBackground);
    // `AlignAbsolute` makes `AlignLeft` mean the left edge even though the label's direction is
    // right-to-left.
    m_info->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    m_info->setAutoFillBackground(false);
    m_info->setContentsMargins(4, 0, 0, 2);
    // Tahoma where installed; otherwise the application's own sans serif,
    // whose Arabic glyphs fit two lines into the label (the naskh display
    // font of the list is too tall for it).
    QFont font = m_info->font();
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    font.setPointSize(9);
    m_info->setFont(font);
    m_info->resize(377, 37);

    connect(m_area, &PictureArea::doubleClicked, this, &ShowPictureForm::toggleMaximised);
    connect(&m_watcher, &QFutureWatcher<DecodedPicture>::finished, this,
            &ShowPictureForm::decodeFinished);
}

ShowPictureForm::~ShowPictureForm() {
    // A decode still running must end before the library it uses is stopped.
    waitForDecode();
    stopLibrary();
}

void ShowPictureForm::prepare(const PictureRecord& picture, const QString& info) {
    // Finishing a pending decode first keeps its late result from landing on the next picture's
    // state.
    waitForDecode();
    m_picture = picture;
    m_decoded = DecodedPicture{};
    // The area points into `m_decoded`, so its pointer is cleared together with the reset.
    m_area->setPicture(nullptr);
    m_info->setText(info);
}

QString ShowPictureForm::infoText(const QString& time, const QString& name) {
    // Left-to-right marks keep the date and the time in their order inside
    // the right-to-left label.
    const QChar lrm(0x200E);
    // Gives LRM, time, LRM, a line break, then the name.
    return lrm + time + lrm + QLatin1Char('\n') + name;
}

int ShowPictureForm::showPicture(const PictureRecord& picture, const QString& info) {
    prepare(picture, info);
    return exec();
}

void ShowPictureForm::openPicture(const PictureRecord& picture, const QString& info) {
    prepare(picture, info);
    show();
}

void ShowPictureForm::startLibrary() {
    // Keeps `DCI_Init` and `DCI_Done` paired however often the window is shown and hidden.
    if (!m_libraryStarted) {
        DCI_Init();
        m_libraryStarted = true;
    }
}

void ShowPictureForm::stopLibrary() {
    if (m_libraryStarted) {
        DCI_Done();
        m_libraryStarted = false;
    }
}

void ShowPictureForm::showEvent(QShowEvent* event) {
    // Every opening starts unmaximised at the default size; only then may the setting maximise it.
    setWindowState(windowState() & ~Qt::WindowMaximized);
    resize(kViewerWidth, kViewerHeight);
    m_maximised = false;
    startLibrary();
    m_info->setVisible(m_settings.isYes(key::PrintDocInfoOnPicture));
    if (m_settings.isYes(key::OpenDocWindowMaximized))
        setWindowState(windowState() | Qt::WindowMaximized);
    QPalette pal = m_info->palette();
    pal.setColor(QPalette::WindowText, m_settings.docInfoColor());
    m_info->setPalette(pal);
    if (parentWidget())
        move(parentWidget()->geometry().center() - QPoint(width() / 2, height() / 2));
    QDialog::showEvent(event);

    // Decoding takes a while for a full picture: off the window thread.
    m_decoding = true;
    setCursor(Qt::BusyCursor);
    // The fields are copied into the task so the worker never reads `m_picture`, which `prepare`
    // may replace.
    const QByteArray data = m_picture.data;
    const uint32_t alg = m_picture.compAlg;
    const int32_t top = m_picture.topField;
    m_watcher.setFuture(
        QtConcurrent::run([data, alg, top] { return decodePicture(data, alg, top); }));
}

void ShowPictureForm::hideEvent(QHideEvent* event) {
    if (m_decoding) {
        // Closed before the picture arrived: nothing to report any more.
        m_watcher.waitForFinished();
        m_decoding = false;
        unsetCursor();
    }
    // The decoded image is released while hidden; the next `showEvent` decodes again.
    m_decoded = DecodedPicture{};
    m_area->setPicture(nullptr);
    stopLibrary();
    QDialog::hideEvent(event);
}

bool ShowPictureForm::waitForDecode() {
    if (!m_decoding)
        return false;
    m_watcher.waitForFinished();
    decodeFinished();
    return true;
}

void ShowPictureForm::decodeFinished() {
    // The watcher's finished signal can still arrive after `waitForDecode` already took the
    // result; the flag turns that second call into nothing.
    if (!m_decoding)
        return;
    m_decoding = false;
    unsetCursor();
    m_decoded = m_watcher.result();
    m_area->setPicture(&m_decoded);
    // Failures are reported only to a visible window, not after `hideEvent` or in a hidden wait.
    if (m_decoded.result != DCI_OK && isVisible())
        prompts().error(this, pictureResultText(m_decoded.result));
}

void ShowPictureForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Keeps the label on the area's bottom edge at every size.
    m_info->move(0, m_area->height() - m_info->height());
    if (m_settings.isYes(key::KeepPictureAspectRatio) && !(windowState() & Qt::WindowMaximized)) {
        const int width = aspectWidth(event->size().height());
        // Resizing raises another `resizeEvent`, which then finds the width already matching and
        // stops there.
        if (width != event->size().width())
            resize(width, event->size().height());
    }
    m_area->update();
}

void ShowPictureForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange)
        m_maximised = windowState() & Qt::WindowMaximized;
    QDialog::changeEvent(event);
}

void ShowPictureForm::toggleMaximised() {
    if (m_maximised)
        setWindowState(windowState() & ~Qt::WindowMaximized);
    else
        setWindowState(windowState() | Qt::WindowMaximized);
}

} // namespace dokvira
