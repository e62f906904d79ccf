/*
 * Turns stored event rows into the six-column table of the event list. setRows keeps the raw rows
 * and, in the same model reset, builds an index-aligned vector holding the name, company and free
 * data converted once from code page 1256, plus a flag for painting the row in the Arabic font.
 * data() serves display text from those converted copies, the font for flagged rows and the time
 * icon in the first column. rowAt hands out the raw row behind a view row.
 */
#include "eventmodel.h"

#include "cp1256.h"
#include "keyboard.h"

namespace dokvira {

// Walking code points through toUcs4 tests a surrogate pair as one character; the letter test
// means non-letter characters of the script are not enough on their own.
bool hasArabicLetter(const QString& text) {
    for (char32_t c : text.toUcs4())
        if (QChar::script(c) == QChar::Script_Arabic && QChar::isLetter(c))
            return true;
    return false;
}

EventListModel::EventListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Both vectors are rebuilt from scratch between beginResetModel and endResetModel, so views drop
// every old index and the two vectors always end with the same length.
void EventListModel::setRows(std::vector<EventRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    m_shown.clear();
    m_shown.reserve(m_rows.size());
    for (const EventRow& r : m_rows)
        m_shown.push_back(
            {fromCp1256(r.name), fromCp1256(r.company), fromCp1256(r.freeData), false});
    for (size_t i = 0; i < m_rows.size(); ++i) {
        // Without a recorded typing language the name's own script decides.
        const int32_t language = m_rows[i].nameLanguage;
        // A recorded language other than Arabic, such as kLangEnglish, keeps the default font even
        // when the name holds Arabic letters; the company and free data never affect the choice.
        m_shown[i].arabic =
            language == kLangArabic || (language == 0 && hasArabicLetter(m_shown[i].name));
    }
    endResetModel();
}

const EventRow* EventListModel::rowAt(int row) const {
    // Row -1 or a row equal to the size gives null instead of reading past the vector.
    if (row < 0 || static_cast<size_t>(row) >= m_rows.size())
        return nullptr;
    return &m_rows[static_cast<size_t>(row)];
}

int EventListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent gets no children, which keeps the model a flat table.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int EventListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
    // After this check the row is inside both m_rows and m_shown.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const size_t r = static_cast<size_t>(index.row());
    const EventRow& row = m_rows[r];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case DateTime:
            return row.time;
        case Name:
            return m_shown[r].name;
        case Nationality:
            // An id of 0 shows nothing rather than "0".
            return row.nationality == QLatin1String("0") ? QString() : row.nationality;
        case Company:
            return m_shown[r].company;
        case DocId:
            return row.docId == QLatin1String("0") ? QString() : row.docId;
        case FreeData:
            return m_shown[r].freeData;
        default:
            return {};
        }
    case Qt::FontRole:
        // The font applies to every column of a flagged row, dates and ids included.
        if (m_shown[r].arabic)
            return m_arabicFont;
        return {};
    case Qt::DecorationRole:
        if (index.column() == DateTime && !m_timeIcon.isNull())
            return m_timeIcon;
        return {};
    default:
        return {};
    }
}

QVariant EventListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and other roles fall back to the base class numbering.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Indexed by the Column enum, so the titles must stay in its order.
    static const char* const kTitles[ColumnCount] = {"DateTime", "Name",   "Nationality",
                                                     "Company",  "Doc ID", "Free Data"};
    if (section < 0 || section >= ColumnCount)
        return {};
    return QString::fromLatin1(kTitles[section]);
}

int EventListModel::defaultWidth(int column) {
    static const int kWidths[ColumnCount] = {175, 150, 100, 90, 70, 100};
    // A column outside the range gets width 0.
    return column >= 0 && column < ColumnCount ? kWidths[column] : 0;
}

} // namespace dokvira
