#include "core/log.h"

#include <errno.h>
#include <unistd.h>

#include "core/utf8.h"

namespace morvask {

namespace {

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::info: return "info";
    }
    return "?";
}

}  // namespace

std::string logLineText(LogLevel level, LogCategory category, std::string_view text, std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ", &tm);
    // The name the program was started by, as the shell shows it; set by
    // the C library before main and never changed.
    const char* program = program_invocation_short_name;
    std::string line = stamp;
    line += ' ';
    line += program && *program ? program : "morvask";
    line += ": ";
    line += levelName(level);
    line += " [";
    line += category.name;
    line += "] ";
    line += visibleText(text);
    return line;
}

void writeLog(LogLevel level, LogCategory category, std::string_view text) {
    const std::string line = logLineText(level, category, text, std::time(nullptr)) + '\n';
    // One write for the whole line; a short write (a full pipe) goes on
    // with the rest, an interrupted one is tried again, a failing one is
    // given up: the log must never stop the program.
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace morvask
