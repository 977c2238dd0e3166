// The session's table of words: each note a session gives, with the facts
// it names, as the user reads it on the status line and in the viewer
// window.
#include <gtest/gtest.h>

#include <string>

#include "words/session_words.h"

using namespace morvask;
using Code = SessionNote::Code;
using Fault = TransferFault;

// Pins how a note's name, count and fault are placed in its sentence. What count means depends on
// the code: files, characters or a percentage. Progress is tried at both ends, so a count of 0
// must print as "%0" and not be dropped as missing. A fault's text is put in parentheses even when
// it has its own, hence the double closing bracket after a failed write.
TEST(SessionWords, Notes) {
    // Rows with a bare code rely on code being the first field of SessionNote; the others name
    // their fields in declaration order.
    struct Case {
        SessionNote note;
        std::string text;
    } cases[] = {
        // Clipboard file sets.
        {{Code::clipFilesTooLarge}, "Panodaki dosyalar 50 MB'den büyük; büyükleri 'Dosya Gönder' ile gönderin."},
        {{Code::clipFilesSending}, "Panodaki dosyalar karşı tarafa gönderiliyor..."},
        {{Code::clipFilesNotSent}, "Panodaki dosyalar gönderilemedi."},
        {{.code = Code::clipFilesNotReceived, .fault = Fault::incomplete},
         "Panodaki dosyalar alınamadı (aktarım tamamlanmadan kesildi)."},
        {{.code = Code::clipFilesNotReceived, .fault = Fault::noRoom},
         "Panodaki dosyalar alınamadı (diskte yeterli boş yer yok)."},
        {{.code = Code::clipFilesReceived, .count = 3}, "3 dosya panoya alındı, yapıştırabilirsiniz."},
        // Clipboard text: the count is in characters as the user sees them.
        {{.code = Code::clipTextSent, .count = 12}, "Pano gönderildi (12 karakter)"},
        {{Code::clipTextTooLarge}, "Pano metni çok büyük (500 KB üstü), gönderilmedi."},
        {{.code = Code::clipTextReceived, .count = 1}, "Pano alındı (1 karakter)"},
        // Files received.
        {{.code = Code::fileReceiving, .name = "rapor.pdf"}, "Dosya alınıyor: rapor.pdf"},
        {{.code = Code::receiveProgress, .name = "b.iso", .count = 42}, "Alınıyor: b.iso %42"},
        {{Code::fileReceived}, "Dosya alındı: İndirilenler/Morvask-Alinan"},
        {{.code = Code::fileNotReceived, .name = "çizim (2).png", .fault = Fault::writeFailed},
         "Dosya alınamadı: çizim (2).png (diske yazılamadı (disk dolmuş olabilir))"},
        // Files sent.
        {{.code = Code::sendProgress, .name = "rapor.pdf", .count = 100}, "Gönderiliyor: rapor.pdf %100"},
        {{.code = Code::sendProgress, .name = "rapor.pdf", .count = 0}, "Gönderiliyor: rapor.pdf %0"},
        {{.code = Code::fileSent, .name = "a.txt"}, "Dosya gönderildi: a.txt"},
        {{Code::fileNotSent}, "Dosya gönderilemedi."},
    };
    // The code is streamed as a number because a scoped enum has no output operator of its own.
    // Codes with several rows, such as sendProgress, are told apart by the texts in the failure
    // message.
    for (const auto& c : cases) EXPECT_EQ(sessionNoteText(c.note), c.text) << static_cast<int>(c.note.code);
}

// Pins the fault texts by themselves. Notes that carry a fault embed these same words, so
// rewording one here usually means changing a row of the notes test as well.
TEST(SessionWords, TransferFaults) {
    struct Case {
        Fault fault;
        std::string text;
    } cases[] = {
        {Fault::none, ""},
        {Fault::tooLarge, "dosya alınabilecek en büyük boyuttan (16 GB) büyük"},
        {Fault::noRoom, "diskte yeterli boş yer yok"},
        {Fault::nameTooLong, "dosya adı çok uzun: en çok 255 bayt olabilir"},
        {Fault::cannotCreate, "hedef klasöre yazılamıyor"},
        {Fault::writeFailed, "diske yazılamadı (disk dolmuş olabilir)"},
        {Fault::overrun, "gönderen duyurduğundan fazla veri gönderdi"},
        {Fault::incomplete, "aktarım tamamlanmadan kesildi"},
    };
    for (const auto& c : cases) EXPECT_EQ(transferFaultText(c.fault), c.text) << static_cast<int>(c.fault);
}
