// "Document Viewer": the picture of one event stretched over the window,
// optionally with the document's time and name printed over it.
#pragma once

#include "picture.h"
#include "store.h"

#include <QDialog>
#include <QFutureWatcher>

class QLabel;

namespace dokvira {

class StationSettings;

class PictureArea : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    void setPicture(const DecodedPicture* picture) {
        m_picture = picture;
        update();
    }

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    const DecodedPicture* m_picture = nullptr;
};

class ShowPictureForm : public QDialog {
    Q_OBJECT
public:
    explicit ShowPictureForm(StationSettings& settings, QWidget* parent = nullptr);
    ~ShowPictureForm() override;

    // Sets the picture and the information text ("time\nname"), then shows
    // the window modally.
    int showPicture(const PictureRecord& picture, const QString& info);
    // The same without the modal loop (tests and screenshots).
    void openPicture(const PictureRecord& picture, const QString& info);
    // The label's text for a row: its time and, on the next line, its name.
    static QString infoText(const QString& time, const QString& name);

    // Blocks until a running decode ended; true when one had been started.
    bool waitForDecode();
    const DecodedPicture& decoded() const { return m_decoded; }
    QLabel* infoLabel() const { return m_info; }
    PictureArea* pictureArea() const { return m_area; }
    bool maximisedFlag() const { return m_maximised; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void prepare(const PictureRecord& picture, const QString& info);
    void decodeFinished();
    void toggleMaximised();
    void startLibrary();
    void stopLibrary();

    StationSettings& m_settings;
    PictureArea* m_area;
    QLabel* m_info;
    PictureRecord m_picture;
    DecodedPicture m_decoded;
    QFutureWatcher<DecodedPicture> m_watcher;
    bool m_decoding = false;
    bool m_maximised = false;
    bool m_libraryStarted = false;
};

} // namespace dokvira
