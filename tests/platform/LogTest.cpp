// The log: priorities from the texts, the journal's "<N>" prefix when stderr is the journal,
// the human format elsewhere, and repeated lines counted on a ManualClock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/Log.h"
#include "platform/sim/ManualClock.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#ifndef VISTRELO_LOG_WRITER
#error "VISTRELO_LOG_WRITER names the helper program"
#endif

namespace vistrelo::platform {
namespace {

// Each row pairs a text with the priority derived from its wording. Upper and lower case both
// count ("bind error", "Error starting"), and "err" is a word of its own. The last row holds
// "error" inside "terror" and "err" inside "erring", yet stays Info because only whole words
// match.
TEST(LogPriority, FromTheWordsOfTheText) {
    struct Row {
        const char* text;
        LogPriority priority;
    };
    const Row rows[] = {
        {"Failed to Publish Service: domain(local.) type(_Vistrelo._tcp.) name(vm) - x",
         LogPriority::Error},
        {"bind error 13", LogPriority::Error},
        {"Error starting server: Address already in use", LogPriority::Error},
        {"x264_encoder_open failed (1280x720)", LogPriority::Error},
        {"RTSP: cannot serve on port 554", LogPriority::Error},
        {"err Get Cookie From AudioConverter", LogPriority::Error},
        {"Giving up: the camera has been away for 60 s", LogPriority::Error},
        {"SC: Not authorized, or restricted", LogPriority::Error},
        {"Wrong passcode", LogPriority::Warning},
        {"Link: the receiver reads too slowly: 900 bytes queued, dropping video and audio",
         LogPriority::Warning},
        {"The camera sent a malformed frame; closing the connection", LogPriority::Warning},
        {"Not connected: PhotoJpeg not sent", LogPriority::Warning},
        {"No session bus: the screen saver is not inhibited", LogPriority::Warning},
        {"Client connected", LogPriority::Info},
        {"Bonjour Service Published: domain(local.) type(_Vistrelo._tcp.) name(vm) port(1)",
         LogPriority::Info},
        {"cannot watch x for growth (errno 2)", LogPriority::Error},
        {"terror in the erring mirror", LogPriority::Info},  // words, not parts of words
    };
    for (const auto& row : rows) {
        EXPECT_EQ(priorityOfText(row.text), row.priority) << row.text;
    }
}

// Builds "device:inode" in decimal, the form systemd uses for JOURNAL_STREAM.
std::string devIno(const std::string& path) {
    struct stat s {};
    EXPECT_EQ(::stat(path.c_str(), &s), 0);
    return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
}

TEST(LogJournal, JournalStreamMustNameTheFileOnTheDescriptor) {
    testsupport::TempDir dir("vistrelo-log");
    const std::string a = dir.file("a"), b = dir.file("b");
    std::ofstream(a) << "";
    std::ofstream(b) << "";
    // The descriptor refers to file a, so only the device and inode of a may match.
    const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isJournalStream(devIno(a).c_str(), fd));
    EXPECT_FALSE(isJournalStream(devIno(b).c_str(), fd)) << "another file";
    // A null pointer is what getenv returns for an unset variable. This, an empty text, a valid
    // pair with a trailing "x" and a number without a colon all have to give false, so a matching
    // prefix is not enough.
    EXPECT_FALSE(isJournalStream(nullptr, fd));
    EXPECT_FALSE(isJournalStream("", fd));
    EXPECT_FALSE(isJournalStream((devIno(a) + "x").c_str(), fd));
    EXPECT_FALSE(isJournalStream("12", fd));
    ::close(fd);
}

// Runs the writer with stderr into a file; `journal` sets JOURNAL_STREAM to that file.
std::vector<std::string> writerLines(bool journal, bool otherStream = false) {
    testsupport::TempDir dir("vistrelo-log");
    const std::string out = dir.file("stderr"), other = dir.file("other");
    // Both files have to exist before the command is built, because devIno reads their inode
    // numbers.
    std::ofstream(out) << "";
    std::ofstream(other) << "";
    // Removes a JOURNAL_STREAM that the test run itself may have inherited, for example from a
    // systemd service.
    std::string env = "env -u JOURNAL_STREAM";
    // With otherStream the variable is well formed but names a file that is not the writer's
    // stderr.
    if (journal) env = "env JOURNAL_STREAM=" + devIno(otherStream ? other : out);
    int status = -1;
    // The shell appends to the file that already exists, so the writer's stderr has the very inode
    // that JOURNAL_STREAM names.
    testsupport::runCommand(env + " " + testsupport::shellQuote(VISTRELO_LOG_WRITER) + " 2>>" +
                                testsupport::shellQuote(out),
                            &status);
    EXPECT_EQ(status, 0);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogJournal, EachLineCarriesItsPriorityForTheJournal) {
    // Error is written as 3, Warning as 4 and Info as 6. The one message "Keys:" with two embedded
    // newlines becomes three lines, each with its own prefix, since the journal reads the priority
    // line by line. Of five equal "encoder busy" calls the first is written and the other four are
    // counted, with the count written at exit.
    const std::vector<std::string> expected = {
        "<3>Failed to Publish Service: domain(local.) - Avahi: gone",
        "<6>Client connected",
        "<4>Keys:",
        "<4>  a",
        "<4>  b",
        "<4>encoder busy",
        "<4>encoder busy (repeated 4 times)",
    };
    EXPECT_EQ(writerLines(true), expected);
}

TEST(LogJournal, OnATerminalOrFileTheLinesKeepTimeAndProcess) {
    for (bool otherStream : {false, true}) {  // no JOURNAL_STREAM, or one naming another file
        // The loop variable serves as both arguments: the first round runs without JOURNAL_STREAM,
        // the second with one that names the other file.
        const auto lines = writerLines(otherStream, otherStream);
        ASSERT_EQ(lines.size(), 7u);
        // The whole line has to match: a UTC time with milliseconds, the program name with its
        // process id, then the text.
        const std::regex human(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z vistrelo\[\d+\]: Client connected)");
        EXPECT_TRUE(std::regex_match(lines[1], human)) << lines[1];
        EXPECT_NE(lines[0].find("]: Failed to Publish Service"), std::string::npos);
        EXPECT_EQ(lines[0].find('<'), std::string::npos);
        EXPECT_NE(lines[6].find("]: encoder busy (repeated 4 times)"), std::string::npos);
    }
}

// Runs the log on a clock that moves only when a test advances it, so a repeat window ends exactly
// where the test says. The sink stores each line with its priority number in front, for example "6
// Client connected".
class LogRepeats : public ::testing::Test {
  protected:
    void SetUp() override {
        setLogClock(clock_);
        setLogPrioritySink([this](LogPriority p, const std::string& line) {
            lines_.push_back(std::to_string(int(p)) + " " + line);
        });
    }
    void TearDown() override {
        // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
        setLogPrioritySink({});
        setLogClock(nullptr);
    }
    // Hands over the lines and leaves the list empty, so each check sees only what was logged
    // since the one before.
    std::vector<std::string> take() { return std::exchange(lines_, {}); }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::vector<std::string> lines_;
};

TEST_F(LogRepeats, CopiesAreCountedAndTheCountWrittenWhenTheWindowIsOver) {
    for (int i = 0; i < 177; ++i) {
        // The first of the 177 calls is written at once and the other 176 are only counted; the
        // number turns up when the window is over.
        logRepeating(LogPriority::Warning, "VTCompressionSessionEncodeFrame: %d", -12902);
        if (i == 50) logLine("Client connected");  // other lines go through meanwhile
    }
    // The formatted text decides what counts as a copy. With -1 it is a different line, so it is
    // written at once and has a count of its own, which stays at zero and is never reported.
    logRepeating(LogPriority::Warning, "VTCompressionSessionEncodeFrame: %d", -1);
    EXPECT_EQ(take(), (std::vector<std::string>{"4 VTCompressionSessionEncodeFrame: -12902",
                                                "6 Client connected",
                                                "4 VTCompressionSessionEncodeFrame: -1"}));
    // Half a second short of the window the count is still held back. The next 0.5 reaches the
    // window exactly, and that already counts as over.
    clock_->advance(kLogRepeatWindow - 0.5);
    logLine("Client disconnected");
    EXPECT_EQ(take(), (std::vector<std::string>{"6 Client disconnected"}));
    clock_->advance(0.5);
    logLine("Client connected");  // the next line of any kind brings the count, before it
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "4 VTCompressionSessionEncodeFrame: -12902 (repeated 176 times)",
                          "6 Client connected"}));

    // Still busy: the next window ends with its own count, without the line itself again.
    for (int i = 0; i < 4; ++i) {
        logRepeating(LogPriority::Warning, "VTCompressionSessionEncodeFrame: %d", -12902);
    }
    EXPECT_TRUE(take().empty());
    clock_->advance(kLogRepeatWindow);
    // This copy brings out the count of the four before it and is itself counted in the window
    // that now begins, which is why the next count says "1 time".
    logRepeating(LogPriority::Warning, "VTCompressionSessionEncodeFrame: %d", -12902);
    EXPECT_EQ(
        take(),
        (std::vector<std::string>{"4 VTCompressionSessionEncodeFrame: -12902 (repeated 4 times)"}));

    // A quiet window ends the run: the next copy is written again.
    clock_->advance(kLogRepeatWindow);
    logLine("tick");
    EXPECT_EQ(take(),
              (std::vector<std::string>{
                  "4 VTCompressionSessionEncodeFrame: -12902 (repeated 1 time)", "6 tick"}));
    // A whole window passes without a copy, so the run is over and the line appears in full again.
    clock_->advance(kLogRepeatWindow);
    logRepeating(LogPriority::Warning, "VTCompressionSessionEncodeFrame: %d", -12902);
    EXPECT_EQ(take(), (std::vector<std::string>{"4 VTCompressionSessionEncodeFrame: -12902"}));
}

TEST_F(LogRepeats, PlainLinesAreNeverHeldBack) {
    // Equal texts sent through logLine are not counted together; holding back copies is the
    // business of logRepeating.
    for (int i = 0; i < 4; ++i) logLine("Link: socket disconnected: %s", "End of file");
    EXPECT_EQ(take().size(), 4u);
}

}  // namespace
}  // namespace vistrelo::platform
