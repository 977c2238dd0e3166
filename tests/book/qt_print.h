/*
 * GoogleTest finds these PrintTo overloads by argument-dependent lookup, so each one sits in the
 * namespace of its type: the global one for the Qt types, morvask for BookEntry.
 */
#pragma once
// Readable texts and entries in test failures.
#include <QString>
#include <QStringList>
#include <ostream>

#include "book/book.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[' << l.join(QStringLiteral("|")).toStdString() << ']';
}

namespace morvask {
inline void PrintTo(const BookEntry& e, std::ostream* os) {
    *os << '{' << e.uid.toStdString() << ", " << e.name.toStdString() << ", " << e.id.toStdString() << '}';
}
}  // namespace morvask
