// The one dialog behind Save, Find and Options: a page per command.
#pragma once

#include "documentdata.h"

#include <QDialog>
#include <QIcon>
#include <QStringList>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimeEdit;

namespace dokvira {

class DocumentStore;
class StationSettings;

// Knows nothing of the main window: it reads and writes the settings, saves
// through the store it is given and tells what happened by its signals.
class NewDocumentForm : public QDialog {
    Q_OBJECT
public:
    enum Page { NewDocument, FindDocument, General };

    NewDocumentForm(StationSettings& settings, const NationalityList& nationalities,
                    QWidget* parent = nullptr);

    // Null while not connected: nothing is saved and no event types load.
    void setStore(DocumentStore* store) { m_store = store; }
    DocumentStore* store() const { return m_store; }
    // The event type a save starts and the options page selects.
    void setEventTypeId(int64_t id) { m_eventTypeId = id; }
    int64_t eventTypeId() const { return m_eventTypeId; }
    // The event type list of the options page (alternating id and name);
    // nothing until a connection fetched it.
    void setEventTypes(const QStringList& types) { m_eventTypes = types; }
    const std::optional<QStringList>& eventTypes() const { return m_eventTypes; }
    void setPageIcon(Page page, const QIcon& icon) { m_icons[page] = icon; }

    // Shows the page modally.
    int openPage(Page page);
    // Everything openPage does before the modal loop.
    void preparePage(Page page);
    Page page() const { return m_page; }

    // Button 1, by the page: save, search or save the options.
    void saveDocument();
    void search();
    void loadOptions();
    void saveOptions();

    // Refused while a save waits: it cannot be given up halfway.
    void reject() override;

    SearchCriteria searchCriteria() const;
    DocumentInput documentInput() const;

    // The controls, by the names the operator sees.
    struct Controls {
        QLineEdit* name;
        QLineEdit* company;
        QComboBox* nationality;
        QLineEdit* docId;
        QLineEdit* freeData;
        QCheckBox* findName;
        QLineEdit* findNameText;
        QCheckBox* findCompany;
        QLineEdit* findCompanyText;
        QCheckBox* findNationality;
        QComboBox* findNationalityList;
        QCheckBox* findDocId;
        QLineEdit* findDocIdText;
        QCheckBox* findFrom;
        QDateEdit* fromDate;
        QTimeEdit* fromTime;
        QDateEdit* toDate;
        QTimeEdit* toTime;
        QComboBox* eventType;
        QCheckBox* processAtStartup;
        QCheckBox* saveAndClose;
        QLineEdit* maxRows;
        QCheckBox* printInfo;
        QComboBox* color;
        QCheckBox* keepAspect;
        QCheckBox* openMaximised;
        QLineEdit* defaultUser;
        QLineEdit* defaultHost;
        QComboBox* inputLanguage;
        QLabel* status;
        QPushButton* button1;
        QPushButton* button2;
        QStackedWidget* pages;
    };
    const Controls& controls() const { return c; }

signals:
    // A document was stored; the list should show it.
    void saved();
    // A text for the main window's "Last message:" panel.
    void lastMessage(const QString& text);
    // The Find page's filter (8-bit, pieces beginning with " AND ").
    void searchRequested(const QByteArray& filter);
    // OK on the options page: written, the event type chosen.
    void optionsSaved(int64_t eventTypeId);
    // A save ended without an answer: the document may or may not be stored.
    void outcomeUnknown();

private:
    QWidget* buildNewPage();
    QWidget* buildFindPage();
    QWidget* buildGeneralPage();
    void button1Clicked();
    void prepareForNext();
    void enableFindField(QCheckBox* box, const QList<QWidget*>& fields);
    void limitBytes(QLineEdit* edit, const QString& label, int maxBytes);
    bool sentRecently(const DocumentInput& in, QString& when, bool& unknown) const;

    StationSettings& m_settings;
    const NationalityList& m_nationalities;
    DocumentStore* m_store = nullptr;
    int64_t m_eventTypeId = -1;
    std::optional<QStringList> m_eventTypes;
    QIcon m_icons[3];
    Controls c{};
    Page m_page = NewDocument;
    int32_t m_nameLanguage = 0;
    int32_t m_companyLanguage = 0;
    int32_t m_freeDataLanguage = 0;
    bool m_saving = false;
    struct Sent {
        DocumentInput input;
        QDateTime at;
        bool unknown; // no answer came
    };
    std::vector<Sent> m_sent; // the last minute's saves
};

} // namespace dokvira
