// Receiving one file into <Downloads>/Morvask-Alinan: fileBegin opens it under
// a temporary name (size limit and room on the disk checked first), fileChunk
// appends no more than what is still due, fileEnd gives it its final name.
// Anything else (a write error, too many bytes, a new fileBegin, the session
// ending) abandons it and says so.
#include <QStandardPaths>
#include <filesystem>

#include "core/messages.h"
#include "session/file_io.h"
#include "session/peer.h"

namespace morvask {

std::string Peer::receiveFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString() + "/" + kReceiveFolder;
}

std::string Peer::uniqueURL(const std::string& dir, const std::string& name) { return fileio::uniquePath(dir, name); }

void Peer::closeFile(ReceivedFile::Fault why) {
    if (!rf_) return;
    const std::string name = rf_->displayName();
    if (rf_->fault() != ReceivedFile::Fault::none) why = rf_->fault();
    rf_.reset();  // removes the temporary file
    rfProgress_.reset();
    note({.code = SessionNote::Code::fileNotReceived, .name = name, .fault = why});
}

void Peer::fileBegin(const Bytes& payload) {
    closeFile();
    const auto begin = decodeFileBegin(payload);
    if (!begin || begin->size < 0) return;
    const std::string dir = receiveFolder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ReceivedFile::Fault fault;
    rf_ = ReceivedFile::open(dir, begin->name, begin->size, kMaxReceivedFile, &fault);
    if (!rf_) {
        note({.code = SessionNote::Code::fileNotReceived, .name = fileio::lastComponent(uniqueURL(dir, begin->name)), .fault = fault});
        return;
    }
    rfProgress_.emplace(SessionNote::Code::receiveProgress, rf_->displayName(), begin->size);
    note({.code = SessionNote::Code::fileReceiving, .name = rf_->displayName()});
}

void Peer::fileChunk(const Bytes& payload) {
    if (!rf_) return;
    if (!rf_->write(payload)) {
        closeFile();
        return;
    }
    if (auto line = rfProgress_->update(rf_->got())) note(std::move(*line));
}

void Peer::fileEnd() {
    if (!rf_) return;
    const bool done = !rf_->commit().empty();
    if (!done) return closeFile();
    rf_.reset();
    rfProgress_.reset();
    note({SessionNote::Code::fileReceived});
}

}  // namespace morvask
