// The event list's model: one row per listed event, newest first.
#pragma once

#include "store.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QIcon>

#include <vector>

namespace dokvira {

// True when the text holds a letter of the Arabic script.
bool hasArabicLetter(const QString& text);

class EventListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { DateTime, Name, Nationality, Company, DocId, FreeData, ColumnCount };

    explicit EventListModel(QObject* parent = nullptr);

    void setRows(std::vector<EventRow> rows);
    const EventRow* rowAt(int row) const;
    void setArabicFont(const QFont& font) { m_arabicFont = font; }
    void setTimeIcon(const QIcon& icon) { m_timeIcon = icon; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    static int defaultWidth(int column);

private:
    struct Shown {
        QString name;
        QString company;
        QString freeData;
        bool arabic; // painted in the Arabic display font
    };
    std::vector<EventRow> m_rows;
    std::vector<Shown> m_shown; // the code page 1256 texts, converted once
    QFont m_arabicFont;
    QIcon m_timeIcon;
};

} // namespace dokvira
