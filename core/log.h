#pragma once
// The program's log: every line goes to standard error, one whole line per
// event, with the time, the program, the level and a named category:
//
//   2026-12-17 06:40:02Z morvask-host: warning [handshake] <text>
//
// There is one sink and no setting: nothing here is mutable, so any thread
// may write at any time, before main and after it (each line is a single
// write(2), so lines of several threads never interleave). The text is made
// safe first (core/utf8.h visibleText): an address or a name that a peer
// chose cannot write control sequences into the log.
//
// What is not a log and stays where it is: the status lines that a person
// reads on standard output (the headless host's printer), the desktop
// program's "status: " lines for tests, the messages of a command line
// that ends the program, and the relay server's own log (relay/relay_io.h),
// whose lines operators and tests match word for word.
//
// No line may hold a password, a proof or a key.
#include <ctime>
#include <string>
#include <string_view>

namespace morvask {

enum class LogLevel { error, warning, info };

// A part of the program that writes to the log, by the name lines carry.
struct LogCategory {
    std::string_view name;
};

namespace logs {
// Which handshake version a connection uses, and every fallback to the
// first version (VUR1).
inline constexpr LogCategory handshake{"handshake"};
// Failed password attempts at the host and what its limits closed unread
// (host/attempt_log.h).
inline constexpr LogCategory attempts{"attempts"};
// A thread whose body ended by an exception that nobody caught.
inline constexpr LogCategory threads{"threads"};
}  // namespace logs

// Writes one line to standard error.
void writeLog(LogLevel level, LogCategory category, std::string_view text);
inline void logError(LogCategory category, std::string_view text) { writeLog(LogLevel::error, category, text); }
inline void logWarning(LogCategory category, std::string_view text) { writeLog(LogLevel::warning, category, text); }
inline void logInfo(LogCategory category, std::string_view text) { writeLog(LogLevel::info, category, text); }

// The line writeLog puts out at `when` (UTC), without its line feed.
std::string logLineText(LogLevel level, LogCategory category, std::string_view text, std::time_t when);

}  // namespace morvask
