/*
 * Runs one modal dialog with three pages: saving a document, searching for documents and editing
 * station options. openPage picks the page, and button1Clicked sends the first button to
 * saveDocument, search or saveOptions. A save builds an EventStartRequest from the fields and
 * sends it through the store. The dialog keeps a list of what was sent in the last minute, so that
 * a repeat can be confirmed first. A search builds a filter and hands it on by the searchRequested
 * signal, while the options page reads and writes StationSettings.
 */
#include "documentform.h"

#include "cp1256.h"
#include "dbi.h"
#include "keyboard.h"
#include "prompts.h"
#include "settings.h"
#include "store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace dokvira {

namespace {

constexpr int kDialogWidth = 420;

// A colour's swatch and name, on the highlight when selected, else white.
class ColorItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The swatch fills a 20-pixel strip just inside the left edge, one pixel in from top and
    // bottom, and the name starts 24 pixels in. A row outside the colour table gets only the
    // background.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect r = option.rect;
        const bool selected = option.state & QStyle::State_Selected;
        painter->save();
        painter->fillRect(r, selected ? option.palette.highlight() : QBrush(Qt::white));
        const int i = index.row();
        const auto& table = colorTable();
        if (i >= 0 && i < static_cast<int>(table.size())) {
            painter->fillRect(
                QRect(QPoint(r.left() + 1, r.top() + 1), QPoint(r.left() + 21, r.bottom() - 1)),
                table[i].color);
            painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                                     : QColor(Qt::black));
            painter->drawText(r.adjusted(24, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                              QString::fromLatin1(table[i].name));
        }
        painter->restore();
    }
};

QLineEdit* rightToLeftEdit(QWidget* parent) {
    // Left alignment mirrors to the right edge in a right-to-left field.
    auto* edit = new QLineEdit(parent);
    edit->setLayoutDirection(Qt::RightToLeft);
    return edit;
}

// Names are sorted case-insensitively before they are added, and then the not-specified entry is
// selected.
void fillNationalities(QComboBox* box, const NationalityList& list) {
    QStringList names;
    for (const std::string& n : list.names())
        names << QString::fromStdString(n);
    names.sort(Qt::CaseInsensitive);
    box->addItems(names);
    box->setCurrentText(QLatin1String(kNotSpecified));
}

} // namespace

NewDocumentForm::NewDocumentForm(StationSettings& settings, const NationalityList& nationalities,
                                 QWidget* parent)
    : QDialog(parent), m_settings(settings), m_nationalities(nationalities) {
    // The order of addWidget gives each page its stack index. preparePage takes that index from
    // the Page value, so this order must follow the enum.
    c.pages = new QStackedWidget(this);
    c.pages->addWidget(buildNewPage());
    c.pages->addWidget(buildFindPage());
    c.pages->addWidget(buildGeneralPage());
    c.status = new QLabel(this);
    c.status->setWordWrap(true);
    c.button1 = new QPushButton(this);
    c.button1->setDefault(true);
    c.button2 = new QPushButton(this);
    connect(c.button1, &QPushButton::clicked, this, &NewDocumentForm::button1Clicked);
    // Goes through the overridden reject, so Close does nothing while a save is running.
    connect(c.button2, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(c.status, 1);
    buttons->addWidget(c.button1);
    buttons->addWidget(c.button2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(c.pages, 1);
    layout->addLayout(buttons);

    // The colour list, the nationality lists and the time range.
    c.color->setItemDelegate(new ColorItemDelegate(c.color));
    for (const NamedColor& nc : colorTable()) {
        // The closed list shows the chosen colour too.
        QPixmap swatch(20, 12);
        swatch.fill(nc.color);
        c.color->addItem(QIcon(swatch), QString::fromLatin1(nc.name));
    }
    c.color->setCurrentIndex(m_settings.docInfoColorIndex());
    fillNationalities(c.nationality, m_nationalities);
    fillNationalities(c.findNationalityList, m_nationalities);
    // The search range starts at this moment yesterday and ends now.
    const QDateTime now = QDateTime::currentDateTime();
    c.fromDate->setDate(now.addDays(-1).date());
    c.fromTime->setTime(now.time());
    c.toDate->setDate(now.date());
    c.toTime->setTime(now.time());
}

QWidget* NewDocumentForm::buildNewPage() {
    auto* page = new QWidget(this);
    c.name = rightToLeftEdit(page);
    c.name->setObjectName(QStringLiteral("Name"));
    // Each limited field writes to c.status, which is created only after the pages. That works
    // because no text changes before the constructor ends.
    limitBytes(c.name, QStringLiteral("Name"), kNameBytes);
    c.company = rightToLeftEdit(page);
    limitBytes(c.company, QStringLiteral("Company"), kCompanyBytes);
    c.company->setObjectName(QStringLiteral("Company"));
    c.nationality = new QComboBox(page);
    c.nationality->setObjectName(QStringLiteral("Nationality"));
    c.docId = new QLineEdit(page);
    c.docId->setObjectName(QStringLiteral("DocID"));
    // A number is plain ASCII, so for an accepted Doc ID the byte limit is a limit of kDocIdChars
    // digits.
    limitBytes(c.docId, QStringLiteral("Doc ID"), kDocIdChars);
    c.freeData = rightToLeftEdit(page);
    c.freeData->setObjectName(QStringLiteral("FreeData"));
    // Each text field remembers the input language it was typed in.
    connect(c.name, &QLineEdit::textChanged, this,
            [this] { m_nameLanguage = keyboard().currentLanguage(); });
    connect(c.company, &QLineEdit::textChanged, this,
            [this] { m_companyLanguage = keyboard().currentLanguage(); });
    // textChanged also fires on clear() and setText(), so the clearing in prepareForNext records
    // the language active at that moment too.
    connect(c.freeData, &QLineEdit::textChanged, this,
            [this] { m_freeDataLanguage = keyboard().currentLanguage(); });

    auto* form = new QFormLayout(page);
    form->addRow(QStringLiteral("Name:"), c.name);
    form->addRow(QStringLiteral("Company:"), c.company);
    form->addRow(QStringLiteral("Nationality:"), c.nationality);
    form->addRow(QStringLiteral("Doc ID:"), c.docId);
    form->addRow(QStringLiteral("Free Data:"), c.freeData);
    return page;
}

void NewDocumentForm::limitBytes(QLineEdit* edit, const QString& label, int maxBytes) {
    // Not maxLength: that cuts a pasted text without a word, and counts
    // UTF-16 units rather than what the recorder stores.
    connect(edit, &QLineEdit::textChanged, this, [this, edit, label, maxBytes](const QString& t) {
        const QString kept = cutToCp1256Bytes(t, maxBytes);
        // kept is always a start of t, so an equal UTF-16 length means nothing was cut.
        if (kept.size() == t.size())
            return;
        const qsizetype typed = t.toUcs4().size();
        // setText fires textChanged again and re-enters this lambda. The cut text fits, so that
        // second pass returns at once.
        edit->setText(kept);
        // Example: 40 characters pasted into Name give "Name: 32 of 40 characters kept; the
        // recorder stores 32.".
        c.status->setText(QStringLiteral("%1: %2 of %3 characters kept; the recorder stores %4.")
                              .arg(label)
                              .arg(kept.toUcs4().size())
                              .arg(typed)
                              .arg(maxBytes));
    });
}

void NewDocumentForm::enableFindField(QCheckBox* box, const QList<QWidget*>& fields) {
    // Fields start disabled to match an unchecked box. fields must not be empty, since front() is
    // taken whenever the box is checked.
    for (QWidget* w : fields)
        w->setEnabled(false);
    connect(box, &QCheckBox::toggled, this, [fields](bool on) {
        for (QWidget* w : fields)
            w->setEnabled(on);
        if (on)
            fields.front()->setFocus();
    });
}

QWidget* NewDocumentForm::buildFindPage() {
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    c.findName = new QCheckBox(QStringLiteral("Name:"), page);
    c.findNameText = rightToLeftEdit(page);
    c.findCompany = new QCheckBox(QStringLiteral("Company:"), page);
    c.findCompanyText = rightToLeftEdit(page);
    // A longer search text could never match what the recorder kept.
    limitBytes(c.findNameText, QStringLiteral("Name"), kNameBytes);
    limitBytes(c.findCompanyText, QStringLiteral("Company"), kCompanyBytes);
    c.findNationality = new QCheckBox(QStringLiteral("Nationality:"), page);
    c.findNationalityList = new QComboBox(page);
    c.findDocId = new QCheckBox(QStringLiteral("Doc ID:"), page);
    c.findDocIdText = new QLineEdit(page);
    limitBytes(c.findDocIdText, QStringLiteral("Doc ID"), kDocIdChars);
    c.findFrom = new QCheckBox(QStringLiteral("From:"), page);
    c.fromDate = new QDateEdit(page);
    c.fromTime = new QTimeEdit(page);
    c.toDate = new QDateEdit(page);
    c.toTime = new QTimeEdit(page);
    for (QDateEdit* d : {c.fromDate, c.toDate}) {
        d->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
        d->setCalendarPopup(true);
    }
    for (QTimeEdit* t : {c.fromTime, c.toTime})
        t->setDisplayFormat(QStringLiteral("HH:mm:ss"));

    grid->addWidget(c.findName, 0, 0);
    grid->addWidget(c.findNameText, 0, 1, 1, 2);
    grid->addWidget(c.findCompany, 1, 0);
    grid->addWidget(c.findCompanyText, 1, 1, 1, 2);
    grid->addWidget(c.findNationality, 2, 0);
    grid->addWidget(c.findNationalityList, 2, 1, 1, 2);
    grid->addWidget(c.findDocId, 3, 0);
    grid->addWidget(c.findDocIdText, 3, 1, 1, 2);
    grid->addWidget(c.findFrom, 4, 0);
    grid->addWidget(c.fromDate, 4, 1);
    grid->addWidget(c.fromTime, 4, 2);
    grid->addWidget(new QLabel(QStringLiteral("To:"), page), 5, 0, Qt::AlignRight);
    grid->addWidget(c.toDate, 5, 1);
    grid->addWidget(c.toTime, 5, 2);
    // Column 1 takes the spare width and the empty row 6 takes the spare height, which keeps the
    // rows at the top.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(6, 1);

    enableFindField(c.findName, {c.findNameText});
    enableFindField(c.findCompany, {c.findCompanyText});
    enableFindField(c.findNationality, {c.findNationalityList});
    enableFindField(c.findDocId, {c.findDocIdText});
    enableFindField(c.findFrom, {c.fromDate, c.fromTime, c.toDate, c.toTime});
    return page;
}

QWidget* NewDocumentForm::buildGeneralPage() {
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    form->setVerticalSpacing(4);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    c.eventType = new QComboBox(page);
    c.processAtStartup = new QCheckBox(QStringLiteral("Process events at startup"), page);
    c.saveAndClose =
        new QCheckBox(QStringLiteral("Close window after saving document information"), page);
    // "100" stays shown only until loadOptions finds a stored value.
    c.maxRows = new QLineEdit(QStringLiteral("100"), page);
    c.printInfo = new QCheckBox(QStringLiteral("Print document information on the picture"), page);
    c.color = new QComboBox(page);
    c.keepAspect = new QCheckBox(QStringLiteral("Keep aspect ratio when resizing picture"), page);
    c.openMaximised = new QCheckBox(QStringLiteral("Always open document window maximized"), page);
    c.defaultUser = new QLineEdit(page);
    c.defaultHost = new QLineEdit(page);
    c.inputLanguage = new QComboBox(page);
    // loadOptions selects by findText, so a stored language must be spelt as one of these three
    // names, or no entry is selected.
    c.inputLanguage->addItems(
        {QStringLiteral("Arabic"), QStringLiteral("English"), QStringLiteral("Turkish")});

    form->addRow(new QLabel(QStringLiteral("Trigger event when saving document:"), page));
    form->addRow(c.eventType);
    form->addRow(c.processAtStartup);
    form->addRow(c.saveAndClose);
    form->addRow(QStringLiteral("Maximum number of event records to process:"), c.maxRows);
    form->addRow(c.printInfo);
    form->addRow(QStringLiteral("Document information print color:"), c.color);
    form->addRow(c.keepAspect);
    form->addRow(c.openMaximised);
    form->addRow(QStringLiteral("Default username: "), c.defaultUser);
    form->addRow(QStringLiteral("Default hostname:"), c.defaultHost);
    form->addRow(QStringLiteral("Default input language:"), c.inputLanguage);
    return page;
}

void NewDocumentForm::preparePage(Page page) {
    m_page = page;
    c.pages->setCurrentIndex(page);
    // The stack sizes itself by the shown page only.
    for (int i = 0; i < c.pages->count(); ++i)
        c.pages->widget(i)->setSizePolicy(i == page ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                          i == page ? QSizePolicy::Preferred
                                                    : QSizePolicy::Ignored);
    // m_icons is indexed by the Page value as well.
    setWindowIcon(m_icons[page]);
    const bool general = page == General;
    // The page area grows with the options page; the layout never squeezes
    // a page below what its controls need.
    c.pages->setMinimumHeight(general ? 365 : 217);
    setMinimumSize(kDialogWidth, 0);
    // Activated first so that minimumSizeHint already includes the page minimum just set. resize
    // then takes the larger of that hint and the fixed height.
    layout()->activate();
    resize(kDialogWidth, std::max(general ? 431 : 282, minimumSizeHint().height()));
    switch (page) {
    case NewDocument:
        setWindowTitle(QStringLiteral("Save"));
        c.button1->setText(QStringLiteral("&Save"));
        c.button2->setText(QStringLiteral("&Close"));
        c.name->setFocus();
        break;
    case FindDocument:
        setWindowTitle(QStringLiteral("Find"));
        c.button1->setText(QStringLiteral("&Search Now"));
        c.button2->setText(QStringLiteral("&Close"));
        c.status->clear();
        // Only the vertical position is fixed; the dialog keeps its horizontal position.
        move(x(), 268);
        // A disabled field cannot take focus, so the name field gets it only while its box is
        // checked.
        if (c.findNameText->isEnabled())
            c.findNameText->setFocus();
        break;
    case General:
        setWindowTitle(QStringLiteral("Options"));
        c.button1->setText(QStringLiteral("&OK"));
        c.button2->setText(QStringLiteral("&Cancel"));
        // Reloaded on every opening, so edits left behind by Cancel are discarded.
        loadOptions();
        break;
    }
}

int NewDocumentForm::openPage(Page page) {
    preparePage(page);
    // Blocks until the dialog is accepted or rejected, and returns exec's result.
    return exec();
}

void NewDocumentForm::button1Clicked() {
    switch (m_page) {
    case NewDocument:
        saveDocument();
        break;
    case FindDocument:
        search();
        break;
    case General:
        saveOptions();
        break;
    }
}

DocumentInput NewDocumentForm::documentInput() const {
    DocumentInput in;
    in.eventTypeId = m_eventTypeId;
    in.nationalityId = m_nationalities.idOf(c.nationality->currentText().toStdString());
    int64_t docId = 0;
    // A Doc ID that is empty or not a number leaves docId at 0, which EventStartRequest sends as
    // no Doc ID.
    if (parseInt64(c.docId->text().trimmed().toStdString(), docId))
        in.docId = docId;
    in.nameLanguage = m_nameLanguage;
    in.companyLanguage = m_companyLanguage;
    in.freeDataLanguage = m_freeDataLanguage;
    in.name = c.name->text();
    in.company = c.company->text();
    in.freeData = c.freeData->text();
    return in;
}

void NewDocumentForm::saveDocument() {
    const QString name = c.name->text();
    // The checks run in this order, and each can stop the save: an empty name is confirmed, the
    // Doc ID is refused, unstorable characters are confirmed, then no store or a save already
    // running stops it, and finally a repeat within the last minute is confirmed.
    if (name.isEmpty() &&
        !prompts().confirm(this, QStringLiteral("Some required information might be missing. "
                                                "Are you sure to save this document?"))) {
        c.name->setFocus();
        return;
    }
    const QString docIdProblem = docIdRefusal(c.docId->text());
    if (!docIdProblem.isEmpty()) {
        prompts().error(this, docIdProblem);
        c.docId->setFocus();
        return;
    }
    // One check covers all three texts, so each unstorable character is named once, however many
    // fields hold it.
    const QString missing = cp1256Unencodable(name + c.company->text() + c.freeData->text());
    if (!missing.isEmpty() &&
        !prompts().confirm(this, unencodableMessage(missing) +
                                     QStringLiteral("\nThey would be saved as \"?\". "
                                                    "Save the document anyway?"))) {
        return;
    }
    DocumentStore* store = m_store;
    // A running save is refused here. The disabled buttons below stop it from being started again
    // until startEvent returns or throws.
    if (!store || m_saving)
        return;
    const DocumentInput input = documentInput();
    QString when;
    bool unknown = false;
    if (sentRecently(input, when, unknown) &&
        !prompts().confirm(
            this,
            (unknown ? QStringLiteral("A document with the same fields was sent to the recorder "
                                      "at %1 without an answer; it may already be stored.")
                     : QStringLiteral("A document with the same fields was saved at %1."))
                    .arg(when) +
                QStringLiteral("\nSave it again?"))) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    // Entries a minute old or more are dropped before a new one is added. So m_sent holds, oldest
    // first, only what sentRecently still looks at.
    std::erase_if(m_sent, [&now](const Sent& x) { return x.at.secsTo(now) >= 60; });
    // Kept alive across startEvent, since the request points into its buffers.
    const EventStartRequest request(input);
    int32_t result = -1;
    m_saving = true;
    c.button1->setEnabled(false);
    c.button2->setEnabled(false);
    c.status->setText(QStringLiteral("Saving..."));
    // Run when startEvent returns and when it throws EDBI, before any prompt, so the dialog is
    // usable again while the message shows.
    auto saveEnded = [this] {
        m_saving = false;
        c.button1->setEnabled(true);
        c.button2->setEnabled(true);
        c.status->clear();
    };
    try {
        result = store->startEvent(request.request());
    } catch (const EDBI& e) {
        saveEnded();
        // The request may have reached the recorder: no answer in time, or
        // the connection broke while the answer was awaited.
        if (e.code() == KDM_ERR_TIMEOUT || e.code() == KDM_ERR_CONNECTION ||
            !store->isConnected()) {
            // Recorded as unknown, so a repeat of the same fields within a minute is confirmed
            // with the no-answer wording.
            m_sent.push_back({input, QDateTime::currentDateTime(), true});
            c.status->setText(QStringLiteral("Save outcome unknown"));
            prompts().warning(
                this, QStringLiteral("The recorder did not answer the save (%1)\nWhether the "
                                     "document was stored is not known. The list will show it "
                                     "as soon as the recorder answers again; check it before "
                                     "saving the document again.")
                          .arg(e.message()));
            emit outcomeUnknown();
            return;
        }
        // A command aborted by the library carries no message, so an empty message is shown as
        // "Command aborted.".
        prompts().error(this,
                        e.message().isEmpty() ? QStringLiteral("Command aborted.") : e.message());
        return;
    }
    saveEnded();
    // The save is recorded only on result 0. A non-zero result means the recorder refused it, so a
    // retry is not treated as a repeat.
    if (result == 0) {
        m_sent.push_back({input, QDateTime::currentDateTime(), false});
        prepareForNext();
        // prepareForNext may already have accepted the dialog; the status is set either way, and
        // only when a name was given.
        if (!name.isEmpty())
            c.status->setText(QStringLiteral("Document saved."));
        emit saved();
        return;
    }
    prompts().error(this, startResultText(result));
    // With an empty name, the failure goes out by lastMessage instead of the status line.
    if (!name.isEmpty())
        c.status->setText(QStringLiteral("Failed to save document"));
    else
        emit lastMessage(QStringLiteral("Failed to save document"));
}

bool NewDocumentForm::sentRecently(const DocumentInput& in, QString& when, bool& unknown) const {
    const QDateTime now = QDateTime::currentDateTime();
    // Walks newest first. Entries are appended in time order, so the first one a minute old ends
    // the search. Example: fields saved at 10:00:05 and entered again at 10:00:50 are 45 seconds
    // apart and prompt with "10:00:05". At 10:01:05 the gap is 60, so no prompt comes.
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it) {
        if (it->at.secsTo(now) >= 60)
            break;
        if (it->input.sameDocument(in)) {
            when = it->at.toString(QStringLiteral("HH:mm:ss"));
            unknown = it->unknown;
            return true;
        }
    }
    return false;
}

void NewDocumentForm::reject() {
    // A save cannot be given up halfway; the dialog waits for its end.
    if (m_saving)
        return;
    QDialog::reject();
}

void NewDocumentForm::prepareForNext() {
    // With SaveAndClose the dialog closes after each save. Otherwise the fields are emptied for
    // the next document.
    if (m_settings.isYes(key::SaveAndClose)) {
        accept();
        return;
    }
    c.name->clear();
    c.company->clear();
    c.docId->clear();
    c.freeData->clear();
    c.nationality->setCurrentText(QLatin1String(kNotSpecified));
    c.name->setFocus();
}

SearchCriteria NewDocumentForm::searchCriteria() const {
    SearchCriteria s;
    s.byName = c.findName->isChecked();
    s.name = c.findNameText->text();
    s.byCompany = c.findCompany->isChecked();
    s.company = c.findCompanyText->text();
    s.byNationality = c.findNationality->isChecked();
    s.nationality = c.findNationalityList->currentText();
    s.byDocId = c.findDocId->isChecked();
    s.docId = c.findDocIdText->text();
    s.byTime = c.findFrom->isChecked();
    // Both times are built even when the range is off; buildSearchFilter reads them only when
    // byTime is set.
    s.from = QDateTime(c.fromDate->date(), c.fromTime->time());
    s.to = QDateTime(c.toDate->date(), c.toTime->time());
    return s;
}

void NewDocumentForm::search() {
    const SearchFilter f = buildSearchFilter(searchCriteria(), m_nationalities);
    // A refused search keeps the dialog open and sends nothing.
    if (!f.refusal.isEmpty()) {
        prompts().error(this, f.refusal);
        return;
    }
    // Closed first, so that the main window can offer to cancel the fetch.
    accept();
    emit searchRequested(f.filter);
}

void NewDocumentForm::loadOptions() {
    StationSettings& s = m_settings;
    if (m_eventTypes && m_store) {
        // The busy cursor covers only the blocking fetch.
        QApplication::setOverrideCursor(Qt::BusyCursor);
        QStringList types;
        const bool fetched = m_store->fetchEventTypes(types);
        QApplication::restoreOverrideCursor();
        if (fetched) {
            m_eventTypes = types;
            c.eventType->clear();
            // types is a flat list of id-then-name pairs, and each name becomes an item with its
            // id as data. For example, {"7","Door","9","Gate"} gives Door with "7" and Gate with
            // "9". An odd last element is skipped, and a failed fetch keeps the items already
            // there.
            for (qsizetype i = 0; i + 1 < types.size(); i += 2)
                c.eventType->addItem(types[i + 1], types[i]);
        }
        // An id not among the items selects index -1, which saveOptions then refuses as no event
        // selected.
        c.eventType->setCurrentIndex(c.eventType->findData(QString::number(m_eventTypeId)));
    }
    const QString maxRows = s.text(key::MaxRowCount);
    // An empty stored value leaves whatever the field already shows.
    if (!maxRows.isEmpty())
        c.maxRows->setText(maxRows);
    c.color->setCurrentIndex(s.docInfoColorIndex());
    c.defaultUser->setText(s.text(key::DefaultUsername));
    c.defaultHost->setText(s.text(key::DefaultHostname));
    c.inputLanguage->setCurrentIndex(c.inputLanguage->findText(s.text(key::DefaultInputLanguage)));
    c.saveAndClose->setChecked(s.isYes(key::SaveAndClose));
    c.printInfo->setChecked(s.isYes(key::PrintDocInfoOnPicture));
    c.keepAspect->setChecked(s.isYes(key::KeepPictureAspectRatio));
    c.openMaximised->setChecked(s.isYes(key::OpenDocWindowMaximized));
    // Loaded too, so that OK does not silently clear a stored "Yes".
    c.processAtStartup->setChecked(s.isYes(key::ProcessEventsAtStartup));
}

void NewDocumentForm::saveOptions() {
    if (c.eventType->currentIndex() < 0) {
        prompts().warning(this, QStringLiteral("Event not selected."));
        return;
    }
    bool ok = false;
    // Trimmed before parsing, so " 50 " is accepted and stored as "50". The error shows the text
    // as typed.
    const int maxRows = c.maxRows->text().trimmed().toInt(&ok);
    if (!ok) {
        // Refused before anything is written, so no half-saved options.
        prompts().error(
            this, QStringLiteral("'%1' is not a valid integer value.").arg(c.maxRows->text()));
        c.maxRows->setFocus();
        return;
    }
    StationSettings& s = m_settings;
    const QString typeId = c.eventType->currentData().toString();
    s.setText(key::EventTypeID, typeId);
    // Taken from the chosen item's data, so the next save uses the new event type without reading
    // the settings again.
    m_eventTypeId = parseEventTypeId(typeId);
    s.setText(key::MaxRowCount, QString::number(maxRows));
    s.setText(key::DocInfoColor, QString::number(c.color->currentIndex()));
    s.setYes(key::ProcessEventsAtStartup, c.processAtStartup->isChecked());
    s.setYes(key::PrintDocInfoOnPicture, c.printInfo->isChecked());
    s.setYes(key::KeepPictureAspectRatio, c.keepAspect->isChecked());
    s.setYes(key::OpenDocWindowMaximized, c.openMaximised->isChecked());
    s.setYes(key::SaveAndClose, c.saveAndClose->isChecked());
    s.setText(key::DefaultUsername, c.defaultUser->text());
    s.setText(key::DefaultHostname, c.defaultHost->text());
    s.setText(key::DefaultInputLanguage, c.inputLanguage->currentText());
    // The new default input language is activated at once, not only stored.
    keyboard().activate(layoutOfLanguageName(c.inputLanguage->currentText()));
    // accept comes before the signal, so the dialog is already closed when listeners receive the
    // new event type.
    accept();
    emit optionsSaved(m_eventTypeId);
}

} // namespace dokvira
