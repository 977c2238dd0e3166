#include "words/session_words.h"

namespace morvask {

std::string transferFaultText(TransferFault fault) {
    using F = TransferFault;
    switch (fault) {
    case F::none: return "";
    case F::tooLarge: return "dosya alınabilecek en büyük boyuttan (16 GB) büyük";
    case F::noRoom: return "diskte yeterli boş yer yok";
    case F::nameTooLong: return "dosya adı çok uzun: en çok 255 bayt olabilir";
    case F::cannotCreate: return "hedef klasöre yazılamıyor";
    case F::writeFailed: return "diske yazılamadı (disk dolmuş olabilir)";
    case F::overrun: return "gönderen duyurduğundan fazla veri gönderdi";
    case F::incomplete: return "aktarım tamamlanmadan kesildi";
    }
    return "";
}

std::string sessionNoteText(const SessionNote& n) {
    using C = SessionNote::Code;
    const std::string count = std::to_string(n.count);
    switch (n.code) {
    case C::clipFilesTooLarge: return "Panodaki dosyalar 50 MB'den büyük; büyükleri 'Dosya Gönder' ile gönderin.";
    case C::clipFilesSending: return "Panodaki dosyalar karşı tarafa gönderiliyor...";
    case C::clipFilesNotSent: return "Panodaki dosyalar gönderilemedi.";
    case C::clipFilesNotReceived: return "Panodaki dosyalar alınamadı (" + transferFaultText(n.fault) + ").";
    case C::clipFilesReceived: return count + " dosya panoya alındı, yapıştırabilirsiniz.";
    case C::clipTextSent: return "Pano gönderildi (" + count + " karakter)";
    case C::clipTextTooLarge: return "Pano metni çok büyük (500 KB üstü), gönderilmedi.";
    case C::clipTextReceived: return "Pano alındı (" + count + " karakter)";
    case C::fileReceiving: return "Dosya alınıyor: " + n.name;
    case C::fileReceived: return "Dosya alındı: İndirilenler/Morvask-Alinan";
    case C::fileNotReceived: return "Dosya alınamadı: " + n.name + " (" + transferFaultText(n.fault) + ")";
    case C::fileNotSent: return "Dosya gönderilemedi.";
    case C::fileSent: return "Dosya gönderildi: " + n.name;
    case C::receiveProgress: return "Alınıyor: " + n.name + " %" + count;
    case C::sendProgress: return "Gönderiliyor: " + n.name + " %" + count;
    }
    return "";
}

}  // namespace morvask
