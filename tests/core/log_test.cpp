// The program's log: the shape of a line, text a peer chose made harmless,
// and whole lines from many threads at once.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "tests/support/stderr_capture.h"

using namespace morvask;

namespace {

constexpr std::time_t kWhen = 1797489602;  // 2026-12-17 06:40:02 UTC

std::string program() { return program_invocation_short_name; }

}  // namespace

TEST(Log, LineCarriesTimeProgramLevelAndCategory) {
    const struct {
        LogLevel level;
        LogCategory category;
        const char* text;
        std::string want;
    } rows[] = {
        {LogLevel::error, logs::threads, "a thread ended by an exception",
         " error [threads] a thread ended by an exception"},
        {LogLevel::warning, logs::handshake, "falling back", " warning [handshake] falling back"},
        {LogLevel::info, logs::attempts, "hatalı şifre denemesi, kaynak 10.0.0.1 (doğrudan)",
         " info [attempts] hatalı şifre denemesi, kaynak 10.0.0.1 (doğrudan)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(logLineText(r.level, r.category, r.text, kWhen), "2026-12-17 06:40:02Z " + program() + ":" + r.want);
}

// An address or a name from the other side cannot start a line of its own
// or send the terminal control sequences.
TEST(Log, ControlCharactersOfTheTextAreReplaced) {
    const std::string line = logLineText(LogLevel::warning, logs::handshake, "a\nb\x1b[31mc\rd\u202Ee", kWhen);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("\u202E"), std::string::npos) << line;
    EXPECT_NE(line.find("a\uFFFDb\uFFFD[31mc\uFFFDd\uFFFDe"), std::string::npos) << line;
}

TEST(Log, WritesOneLineToStandardError) {
    test::StderrCapture err;
    logWarning(logs::handshake, "the host at 127.0.0.1:7770 offers only VUR1");
    const std::string text = err.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(program() + ": warning [handshake] the host at 127.0.0.1:7770 offers only VUR1"),
              std::string::npos)
        << text;
}

// Lines written by many threads at once come out whole, none mixed into
// another.
TEST(Log, LinesOfManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string filler(300, 'x');
    test::StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logInfo(logs::threads, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler + ".");
        });
    for (auto& th : threads) th.join();
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        EXPECT_NE(l.find(": info [threads] thread "), std::string::npos) << l;
        EXPECT_EQ(l.substr(l.size() - filler.size() - 1), filler + ".") << l;
    }
}
