// Saves a one-entry address book into the data folder that the environment
// names and prints what Book::save reported: "ok" or its error text. The
// store test runs it in a child process that cannot write the data folder,
// even when the test itself runs as root.
#include <cstdio>

#include "book/book.h"

int main() {
    const auto err = morvask::Book::save(
        {morvask::BookEntry{QStringLiteral("U"), QStringLiteral("Yeni"), QStringLiteral("111222333")}});
    std::fputs(err ? err->toUtf8().constData() : "ok", stdout);
    return 0;
}
