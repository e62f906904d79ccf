// The one dialog behind Save, Find and Options: a page per command.
#pragma once

#include "documentdata.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimeEdit;

namespace dokvira {

class DokviraMainWindow;

class NewDocumentForm : public QDialog {
    Q_OBJECT
public:
    enum Page { NewDocument, FindDocument, General };

    explicit NewDocumentForm(DokviraMainWindow& main, QWidget* parent = nullptr);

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

private:
    QWidget* buildNewPage();
    QWidget* buildFindPage();
    QWidget* buildGeneralPage();
    void button1Clicked();
    void prepareForNext();
    void enableFindField(QCheckBox* box, const QList<QWidget*>& fields);

    DokviraMainWindow& m_main;
    Controls c{};
    Page m_page = NewDocument;
    int32_t m_nameLanguage = 0;
    int32_t m_companyLanguage = 0;
    int32_t m_freeDataLanguage = 0;
};

} // namespace dokvira
