#pragma once

// The window's fixed texts in Portuguese ("p"), English ("i") and Spanish ("e"),
// named by the language letter followed by the key: pOrigem, iBackup, eTituloHeader.

#include <QHash>
#include <QString>

namespace config {

class TextsTable {
public:
    TextsTable();
    // The entry's text, or `fallback` when there is no entry of exactly that name.
    QString get(const QString &name, const QString &fallback) const;

private:
    QHash<QString, QString> entries_;
};

// The process-wide, read-only table.
const TextsTable &texts();

}  // namespace config
