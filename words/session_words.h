#pragma once
// The session's words: what the user reads for each SessionNote
// (session/session_note.h), on the sharing side's status line and in the
// viewer window alike. The one table of these texts. No Qt; any thread; no
// state.
#include <string>

#include "session/session_note.h"

namespace morvask {

// The whole line for a note, the note's name as it is.
std::string sessionNoteText(const SessionNote& note);
// Why a transfer failed, without the file's name ("" for none).
std::string transferFaultText(TransferFault fault);

}  // namespace morvask
