#pragma once
// What a session tells the user about its clipboard and file transfers, as
// a code with the facts it names, never as words: the program renders it at
// its boundary (words/session_words.h), on the status line of the sharing
// side and in the viewer window. Plain values; any thread.
#include <cstdint>
#include <string>

namespace morvask {

// Why a file (or a clipboard file set) could not be received.
enum class TransferFault { none, tooLarge, noRoom, nameTooLong, cannotCreate, writeFailed, overrun, incomplete };

struct SessionNote {
    enum class Code {
        clipFilesTooLarge,    // the clipboard's file set is over the set's limits
        clipFilesSending,     // the clipboard's file set is on its way
        clipFilesNotSent,     // the clipboard's file set could not be sent
        clipFilesNotReceived, // a clipboard file set was abandoned (fault)
        clipFilesReceived,    // `count` files are on the clipboard now
        clipTextSent,         // clipboard text of `count` characters was sent
        clipTextTooLarge,     // the clipboard text is too large to send
        clipTextReceived,     // clipboard text of `count` characters was taken
        fileReceiving,        // a file is coming in (name)
        fileReceived,         // the file came in completely
        fileNotReceived,      // a file was abandoned (name, fault)
        fileNotSent,          // a file could not be sent
        fileSent,             // a file went out completely (name)
        receiveProgress,      // `count` percent of a long file came in (name)
        sendProgress,         // `count` percent of a long file went out (name)
    };
    Code code;
    std::string name{};     // the file's name (a peer may have chosen it)
    std::int64_t count = 0; // files, characters or percent, as the code says
    TransferFault fault = TransferFault::none;

    bool operator==(const SessionNote&) const = default;
};

}  // namespace morvask
