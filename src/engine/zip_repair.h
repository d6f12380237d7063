#pragma once

// Opening an archive whose central directory libzip refuses as a whole because of some
// of its records: a name flagged UTF-8 that is not UTF-8 is read by code page 437,
// and a record that libzip still refuses is left out, so that every other entry can
// be listed and read. The archive is seen through a view whose directory holds only
// the records kept; the entries' data are read from the file as they stand.

#include <zip.h>

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <vector>

#include "zip_central_directory.h"

namespace zip_repair {

struct ZipDiscard {
    void operator()(zip_t *za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// A record that could not be listed: its place in the directory, its name as far as
// it can be read, and why.
struct LeftOut {
    qint64 index = 0;
    QString name;
    QString reason;
};

struct Repaired {
    ZipHandle zip;
    std::vector<zip_central_directory::DosStamp> stamps;  // of the records kept
    std::vector<LeftOut> leftOut;
};

// None when the directory cannot be read by hand or the records kept still do not open.
std::optional<Repaired> openRepaired(const QString &path);

// The name bytes as libzip reads an entry that is not flagged UTF-8.
QString fromCodePage437(const QByteArray &bytes);

}  // namespace zip_repair
